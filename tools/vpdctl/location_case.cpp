// Locations that differ from a stored one only in letter case.  The
// library's alter matches a location exactly, so such a location would add
// a second record beside the stored one: set (and a run line's set) is
// refused before the call unless --force, and so is one that differs only
// in case from a location an earlier line of the same chain gives.  The
// stored locations are had from one search of every record of each file
// concerned.
#include <map>

#include "store_io.h"
#include "text.h"
#include "vpdctl.h"

namespace vpdctl {

std::multimap<std::string, std::string> stored_locations(const std::string &file, const Options &options) {
    Chain search;
    XVPD_STRUCT &r = search.add(file.empty() ? XVPD_SEARCH_LOCATION : XVPD_SEARCH_LOC_DEFAULT);
    set_field(r.fru_location, "*", "a location");
    use_default(r, file);
    XVPD_STORE *store = library_store();
    under_watch(options, [store, &search] { return xvpd_store_run(store, search.head(), 0, nullptr, nullptr); }, false);
    if (r.return_code == XVPD_RC_RESERVE_COPY) {
        // The search found ubnvpd.dat empty: the locations are those of the
        // reserve copy now in its place.
        tell_reserve_put_in_place("the command goes on with it");
        r.return_code = kNotProcessed;
        under_watch(options, [store, &search] { return xvpd_store_run(store, search.head(), 0, nullptr, nullptr); }, false);
    }
    std::multimap<std::string, std::string> found;
    if (r.return_code == 0 && r.search_results != nullptr) {
        const auto *rec = static_cast<const XVPD_VPD_RECORD *>(r.search_results);
        for (int32_t i = 0; i < r.search_count; ++i) {
            std::string location = field_text(rec[i].fru_loc);
            found.emplace(upper_case(location), location);
        }
    }
    xvpd_free(search.head());
    return found;
}

std::string case_twin(const std::multimap<std::string, std::string> &stored, const std::string &location) {
    auto [from, to] = stored.equal_range(upper_case(location));
    std::string twin;
    for (auto it = from; it != to; ++it) {
        if (it->second == location) return "";
        if (twin.empty()) twin = it->second;
    }
    return twin;
}

void refuse_case_twins(Context &ctx) {
    std::map<std::string, std::multimap<std::string, std::string>> files;
    for (const CaseCheck &c : ctx.case_checks) {
        auto at = files.find(c.file);
        if (at == files.end()) at = files.emplace(c.file, stored_locations(c.file, ctx.options)).first;
        std::string twin = case_twin(at->second, c.location);
        if (twin.empty()) {
            at->second.emplace(upper_case(c.location), c.location);  // a later line meets it as stored
            continue;
        }
        throw StoreError(kExitUsage, c.what + ": the location " + c.location +
                                         " differs only in letter case from the stored location " + twin + " of " +
                                         (c.file.empty() ? file_name(XVPD_FILE_VPD) : c.file) +
                                         ": the library's alter matches a location exactly and would add a second "
                                         "record beside it; give the stored location, or --force to add it anyway");
    }
}

}  // namespace vpdctl
