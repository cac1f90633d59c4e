#!/usr/bin/python3
"""Writes the workbook fixtures of the attachment tests into the folder given as argument.

Every workbook holds the same "Data" sheet (see DATA) so one expected CSV serves all formats,
plus format-specific sheets. xlsx comes from openpyxl, ods from odfpy, xls from xlwt; xlsb has no
writer here, so this script writes its BIFF12 records itself.
"""
import datetime
import struct
import sys
import zipfile
from pathlib import Path

# One row per list; None is an empty cell.
DATA = [
    ["id", "name", "price", "ok"],
    [1, "plain", 0.1, True],
    [2, "comma, inside", 1234567.5, False],
    [3, 'say "hi"', 3.0, None],
    [4, "two\nlines", -2.25, True],
    [5, "   ", 1e-7, None],
]
OFFSET = [(2, 2, "start"), (2, 3, 10), (3, 2, "end")]  # (row, column) zero-based: C3, D3, C4


def xlsx(out: Path):
    import openpyxl

    book = openpyxl.Workbook()
    data = book.active
    data.title = "Data"
    for row in DATA:
        data.append(row)
    hidden = book.create_sheet("Hidden")
    hidden.sheet_state = "hidden"
    hidden["A1"] = "secret"
    hidden["B1"] = datetime.datetime(2024, 1, 1, 12, 0)
    hidden["C1"] = "#DIV/0!"
    offset = book.create_sheet("Offset")
    for r, c, v in OFFSET:
        offset.cell(row=r + 1, column=c + 1, value=v)
    book.create_sheet("Empty")
    book.save(out / "basic.xlsx")

    for rows, name in ((5001, "rows5001.xlsx"), (5000, "rows5000.xlsx")):
        book = openpyxl.Workbook()
        sheet = book.active
        sheet.title = "Rows"
        for i in range(rows):
            sheet.append([i + 1])
        book.save(out / name)


def ods(out: Path):
    from odf.opendocument import OpenDocumentSpreadsheet
    from odf.table import Table, TableRow, TableCell
    from odf.text import P

    doc = OpenDocumentSpreadsheet()

    def cell(value):
        if value is None:
            return TableCell()
        if isinstance(value, bool):
            c = TableCell(valuetype="boolean", booleanvalue="true" if value else "false")
            c.addElement(P(text="TRUE" if value else "FALSE"))
            return c
        if isinstance(value, (int, float)):
            c = TableCell(valuetype="float", value=repr(value))
            c.addElement(P(text=str(value)))
            return c
        c = TableCell(valuetype="string")
        for i, line in enumerate(value.split("\n")):
            c.addElement(P(text=line))
        return c

    data = Table(name="Data")
    for row in DATA:
        tr = TableRow()
        for value in row:
            tr.addElement(cell(value))
        data.addElement(tr)
    doc.spreadsheet.addElement(data)

    other = Table(name="Dates")
    tr = TableRow()
    tr.addElement(TableCell(valuetype="date", datevalue="2024-01-01T12:00:00"))
    tr.addElement(TableCell(valuetype="time", timevalue="PT12H00M00S"))
    other.addElement(tr)
    # A row repeated a million times with one value: the range is huge, the work is not.
    tr = TableRow(numberrowsrepeated=1000000)
    tr.addElement(TableCell(numbercolumnsrepeated=2))
    c = TableCell(valuetype="float", value="7")
    tr.addElement(c)
    other.addElement(tr)
    doc.spreadsheet.addElement(other)
    doc.save(str(out / "basic.ods"))


def xls(out: Path):
    import xlwt

    book = xlwt.Workbook()
    data = book.add_sheet("Data")
    for r, row in enumerate(DATA):
        for c, value in enumerate(row):
            if value is not None:
                data.write(r, c, value)
    dates = book.add_sheet("Dates")
    style = xlwt.easyxf(num_format_str="YYYY-MM-DD HH:MM")
    dates.write(0, 0, datetime.datetime(2024, 1, 1, 12, 0), style)
    offset = book.add_sheet("Offset")
    for r, c, v in OFFSET:
        offset.write(r, c, v)
    book.save(str(out / "basic.xls"))


# BIFF12 records: a 7-bit varint type and size, then the payload.
def record(kind: int, payload: bytes = b"") -> bytes:
    def varint(n: int, limit: int) -> bytes:
        out = bytearray()
        for _ in range(limit):
            byte = n & 0x7F
            n >>= 7
            out.append(byte | (0x80 if n else 0))
            if not n:
                break
        return bytes(out)

    return varint(kind, 2) + varint(len(payload), 4) + payload


def wide(text: str) -> bytes:
    encoded = text.encode("utf-16-le")
    return struct.pack("<I", len(encoded) // 2) + encoded


def xlsb(out: Path):
    strings = []

    def sst(text):
        if text not in strings:
            strings.append(text)
        return strings.index(text)

    def cell_head(col):
        return struct.pack("<I", col) + b"\x00\x00\x00\x00"

    def sheet_bin(rows):
        body = record(0x0181) + record(0x0091)  # BrtBeginSheet, BrtBeginSheetData
        for r, row in rows:
            body += record(0x0000, struct.pack("<I", r) + b"\x00" * 13)
            for c, value in row:
                if value is None:
                    continue
                if isinstance(value, bool):
                    body += record(0x0004, cell_head(c) + bytes([1 if value else 0]))
                elif isinstance(value, int) and -(2**29) <= value < 2**29:
                    body += record(0x0002, cell_head(c) + struct.pack("<i", (value << 2) | 2))
                elif isinstance(value, (int, float)):
                    body += record(0x0005, cell_head(c) + struct.pack("<d", value))
                elif isinstance(value, str) and value.startswith("#"):
                    body += record(0x0003, cell_head(c) + bytes([0x07]))  # #DIV/0!
                else:
                    body += record(0x0007, cell_head(c) + struct.pack("<I", sst(value)))
        body += record(0x0092) + record(0x0182)
        return body

    data_rows = [(r, list(enumerate(row))) for r, row in enumerate(DATA)]
    hidden_rows = [(0, [(0, "secret"), (1, 45292.5), (2, "#DIV/0!")])]
    sheets = [("Data", 0, sheet_bin(data_rows)), ("Hidden", 1, sheet_bin(hidden_rows))]
    workbook = record(0x0083) + record(0x018F)  # BrtBeginBook, BrtBeginBundleShs
    rels = ['<?xml version="1.0" encoding="UTF-8"?>',
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">']
    for i, (name, state, _) in enumerate(sheets):
        rid = f"rId{i + 1}"
        workbook += record(0x009C, struct.pack("<II", state, i + 1) + wide(rid) + wide(name))
        rels.append(f'<Relationship Id="{rid}" Type="http://schemas.openxmlformats.org/'
                    f'officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{i + 1}.bin"/>')
    rels.append('<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/'
                '2006/relationships/sharedStrings" Target="sharedStrings.bin"/>')
    rels.append("</Relationships>")
    workbook += record(0x0190) + record(0x0084)
    shared = record(0x009F, struct.pack("<II", len(strings), len(strings)))
    for text in strings:
        shared += record(0x0013, b"\x00" + wide(text))
    shared += record(0x00A0)
    with zipfile.ZipFile(out / "basic.xlsb", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>')
        z.writestr("xl/workbook.bin", workbook)
        z.writestr("xl/_rels/workbook.bin.rels", "\n".join(rels))
        z.writestr("xl/sharedStrings.bin", shared)
        for i, (_, _, body) in enumerate(sheets):
            z.writestr(f"xl/worksheets/sheet{i + 1}.bin", body)


def no_sheet(out: Path):
    # A workbook whose only sheet names a member that is not there.
    with zipfile.ZipFile(out / "nosheet.xlsx", "w") as z:
        z.writestr("xl/workbook.xml", '<workbook><sheets><sheet name="S" sheetId="1" '
                   'r:id="rId9" xmlns:r="r"/></sheets></workbook>')


def bomb(out: Path):
    # An xlsx whose one sheet inflates far beyond its size; the test lowers the budget.
    row = b"".join(b'<row r="%d"><c><v>0</v></c></row>' % (i + 1) for i in range(1000))
    with zipfile.ZipFile(out / "bomb.xlsx", "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("xl/workbook.xml", '<workbook><sheets><sheet name="S" sheetId="1" '
                   'r:id="rId1" xmlns:r="r"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", '<Relationships><Relationship Id="rId1" '
                   'Target="worksheets/sheet1.xml" Type="worksheet"/></Relationships>')
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as f:
            f.write(b"<worksheet><sheetData>")
            padding = b"<x/>" * (1 << 18)
            for _ in range(16):  # 16 MiB of XML from a zip of a few kilobytes
                f.write(padding)
            f.write(row + b"</sheetData></worksheet>")


def declared(out: Path):
    # Workbooks whose XML declares a document type: one with an internal entity used in a cell of
    # its sheet, one with a DOCTYPE before its sheet list.
    workbook = ('<workbook><sheets><sheet name="S" sheetId="1" r:id="rId1" xmlns:r="r"/>'
                '</sheets></workbook>')
    rels = ('<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml" '
            'Type="worksheet"/></Relationships>')
    sheet = ('<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>%s</t></is></c>'
             '</row></sheetData></worksheet>')
    entity = '<?xml version="1.0"?>\n<!DOCTYPE worksheet [<!ENTITY e "expanded">]>\n'
    for name, book, body in (("entity.xlsx", workbook, entity + sheet % "&e;"),
                             ("doctype.xlsx", '<!DOCTYPE workbook>' + workbook, sheet % "x")):
        with zipfile.ZipFile(out / name, "w") as z:
            z.writestr("xl/workbook.xml", book)
            z.writestr("xl/_rels/workbook.xml.rels", rels)
            z.writestr("xl/worksheets/sheet1.xml", body)


if __name__ == "__main__":
    target = Path(sys.argv[1])
    target.mkdir(parents=True, exist_ok=True)
    xlsx(target)
    ods(target)
    xls(target)
    xlsb(target)
    no_sheet(target)
    declared(target)
    if len(sys.argv) > 2 and sys.argv[2] == "--bomb":
        bomb(target)
