#!/usr/bin/env python3
"""Writes the small sample store that vpdctl works on when no store is given:
a few VPD records, their reserve copy, a configuration record and a customer
profile (fictitious data)."""
import pathlib
import sys


def field(text, width):
    raw = text.encode("ascii")
    assert len(raw) < width, text
    return raw + b"\0" * (width - len(raw))


def vpd(loc, pn, ccin, sn="10ABCDE", ts="20261201093000"):
    rec = (field(loc, 26) + field(pn, 13) + b"\0" * 13 + field("", 13) + field("", 13)
           + field(ccin, 5) + field(ts, 15) + field("9117", 5) + field("570", 4)
           + field(sn, 13) + b"\0" * 7 + b"\r\n")
    assert len(rec) == 129
    return rec


def config():
    rec = (field("V01", 4) + field("001", 4) + field("10ABCDE", 13) + field("9117", 5)
           + field("570", 4) + field("SYSTEM-A", 13) + field("0001", 5)
           + b"\0" * 17 + field("", 5) + field("EN", 5) + b"\r\n")
    assert len(rec) == 77
    return rec


def profile():
    widths = [4] * 7 + [8, 36] + [36] * 3 + [36] * 2 + [31] + [35] * 9 + [11]
    texts = {8: "Example Corp.", 9: "1 Example Way", 10: "Building 2", 12: "Anytown",
             14: "Operator", 15: "555-0100"}
    rec = b"".join(field(texts.get(i, ""), w) for i, w in enumerate(widths)) + b"\r\n"
    assert len(rec) == 611, len(rec)
    return rec


def main(out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    records = (vpd("U0.1-P1", "09P5678", "28D7") + vpd("U0.1-P1-C1", "12R3456", "28E5")
               + vpd("U0.1-P1-C2", "12R3456", "28E5") + vpd("U0.1-P1-M1", "44V7890", "31A2"))
    (out / "ubnvpd.dat").write_bytes(records)
    (out / "ubnvpdf.dat").write_bytes(records)
    (out / "ubnvpdc.dat").write_bytes(config())
    (out / "ubnvpdp.dat").write_bytes(profile())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "data/sample")
