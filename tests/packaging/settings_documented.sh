#!/usr/bin/env bash
# Every setting of the console services (platform/settings.h, where each is
# written once) is in the README's settings table and in ubnvpdm(3), and the
# trace file's default cap reads the same in both as in the code.
# Arguments: the source tree.
set -euo pipefail
src=$1
settings=$src/platform/settings.h readme=$src/README.md page=$src/man/ubnvpdm.3
missing=0
names=$(sed -n 's/.*Setting\[\] = "\([A-Z_]*\)";.*/\1/p' "$settings")
grep -q 'kMaxWaitSetting\[\] = XSEM_MAX_WAIT_ENV' "$settings" && names="$names XSEM_MAX_WAIT_US"
[ "$(wc -w <<<"$names")" -ge 9 ] || { echo "found only these settings in $settings: $names"; exit 1; }
for name in $names; do
  grep -qE "^\| \`$name\` \|" "$readme" || { echo "README.md's settings table has no row for $name"; missing=$((missing + 1)); }
  grep -qE "^\.B $name\$" "$page" || { echo "ubnvpdm.3 has no entry for $name"; missing=$((missing + 1)); }
done
mib=$(sed -n 's/.*kDefaultTraceMaxBytes = \([0-9]*\)ull \* 1024 \* 1024;.*/\1/p' "$settings")
[ -n "$mib" ] || { echo "no default of XTR_MAX_BYTES in $settings"; exit 1; }
grep -qE "^\| \`XTR_MAX_BYTES\` \|.*\| $mib MiB \|\$" "$readme" || { echo "README.md does not give XTR_MAX_BYTES's default, $mib MiB"; missing=$((missing + 1)); }
grep -A4 '^\.B XTR_MAX_BYTES$' "$page" | grep -q "(default $mib MiB)" \
  || { echo "ubnvpdm.3 does not give XTR_MAX_BYTES's default, $mib MiB"; missing=$((missing + 1)); }
[ "$missing" -eq 0 ] || exit 1
echo "settings: $(wc -w <<<"$names") documented in README.md and ubnvpdm.3"
