#!/usr/bin/python3
"""Writes the workbook fixtures of the attachment tests into the folder given as argument.

Every workbook holds the same "Data" sheet (see DATA) so one expected CSV serves all formats,
plus format-specific sheets. xlsx comes from openpyxl, ods from odfpy, xls from xlwt; xlsb and the
older BIFF5 xls have no writer here, so this script writes their records (and BIFF5's compound
file) itself.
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


def compound_file(stream_name: str, stream: bytes) -> bytes:
    """An OLE2 compound file of 512-byte sectors holding one stream, padded to 4 KiB so that it
    lives in the big sectors: sector 0 is the allocation table, 1 the directory, the rest the
    stream."""
    stream = stream.ljust(max(4096, -(-len(stream) // 512) * 512), b"\0")
    count = len(stream) // 512
    assert count + 2 <= 128, "one allocation sector"
    end, free = 0xFFFFFFFE, 0xFFFFFFFF
    table = [0xFFFFFFFD, end] + [3 + i for i in range(count - 1)] + [end]
    table += [free] * (128 - len(table))
    header = bytearray(512)
    header[0:8] = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"
    struct.pack_into("<HHHHH", header, 0x18, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into("<IIIIIII", header, 0x2C, 1, 1, 0, 4096, end, 0, end)
    struct.pack_into("<109I", header, 0x4C, 0, *([free] * 108))

    def entry(name: str, kind: int, child: int, start: int, size: int) -> bytes:
        out = bytearray(128)
        encoded = (name + "\0").encode("utf-16-le")
        out[0:len(encoded)] = encoded
        struct.pack_into("<HBBIII", out, 0x40, len(encoded), kind, 1, free, free, child)
        struct.pack_into("<II", out, 0x74, start, size)
        return bytes(out)

    directory = (entry("Root Entry", 5, 1, end, 0) + entry(stream_name, 2, free, 2, len(stream))
                 + bytes(256))
    return bytes(header) + struct.pack("<128I", *table) + directory + stream


def biff(kind: int, payload: bytes = b"") -> bytes:
    return struct.pack("<HH", kind, len(payload)) + payload


def biff5_book(code_page: int, sheets, encrypted: bool = False) -> bytes:
    """A BIFF5 "Book" stream: the globals (code page, one BOUNDSHEET a sheet), then each sheet's
    records. `sheets` holds (name, hidden, records of the cells)."""
    codec = {1252: "cp1252", 936: "gbk"}[code_page]

    def bof(kind: int) -> bytes:
        return biff(0x0809, struct.pack("<HHHH", 0x0500, kind, 0x0DBB, 0x07CC))

    def bound(offset: int, name: str, hidden: bool) -> bytes:
        encoded = name.encode(codec)
        return biff(0x0085, struct.pack("<IBBB", offset, 1 if hidden else 0, 0, len(encoded))
                    + encoded)

    head = bof(0x0005) + (biff(0x002F, struct.pack("<HH", 0x1234, 0x5678)) if encrypted else b"")
    head += biff(0x0042, struct.pack("<H", code_page))
    bounds_size = sum(len(bound(0, name, hidden)) for name, hidden, _ in sheets)
    offset = len(head) + bounds_size + len(biff(0x000A))
    bounds, bodies = b"", b""
    for name, hidden, cells in sheets:
        body = bof(0x0010) + cells + biff(0x000A)
        bounds += bound(offset + len(bodies), name, hidden)
        bodies += body
    return head + bounds + biff(0x000A) + bodies


def biff5_dimensions(rows: int, columns: int) -> bytes:
    """The DIMENSIONS record Excel writes ahead of a sheet's cells: first row, row after the
    last, first column, column after the last, 16 bits each in BIFF5."""
    return biff(0x0200, struct.pack("<HHHHH", 0, rows, 0, columns, 0))


def biff5_cells(rows, codec: str) -> bytes:
    """DIMENSIONS, then LABEL, RK, NUMBER and BOOLERR records of a grid; None is no record."""
    out = biff5_dimensions(len(rows), max(len(row) for row in rows))
    for r, row in enumerate(rows):
        for c, value in enumerate(row):
            at = struct.pack("<HHH", r, c, 15)
            if value is None:
                continue
            if isinstance(value, bool):
                out += biff(0x0205, at + bytes([1 if value else 0, 0]))
            elif isinstance(value, int):
                out += biff(0x027E, at + struct.pack("<I", (value << 2) | 2))
            elif isinstance(value, float):
                out += biff(0x0203, at + struct.pack("<d", value))
            else:
                encoded = value.encode(codec)
                out += biff(0x0204, at + struct.pack("<H", len(encoded)) + encoded)
    return out


def biff5(out: Path):
    # The Data sheet, then a hidden one with the other cell records: a rich text, a formula
    # whose text result follows in a STRING record, a numeric formula, an error, a MULRK row.
    def at(r, c):
        return struct.pack("<HHH", r, c, 15)

    def text(value: str, codec: str = "cp1252") -> bytes:
        encoded = value.encode(codec)
        return struct.pack("<H", len(encoded)) + encoded

    def formula(r, c, result: bytes) -> bytes:
        return biff(0x0006, at(r, c) + result + struct.pack("<HIH", 0, 0, 0))

    others = (biff5_dimensions(2, 5) + biff(0x0204, at(0, 0) + text("café"))
              + biff(0x00D6, at(0, 1) + text("rich") + bytes([1, 0, 1]))
              + formula(0, 2, b"\x00" * 6 + b"\xff\xff") + biff(0x0207, text("joined"))
              + formula(0, 3, struct.pack("<d", 2.5))
              + biff(0x0205, at(0, 4) + bytes([0x2A, 1]))
              + biff(0x00BD, struct.pack("<HH", 1, 0)
                     + b"".join(struct.pack("<HI", 15, (v << 2) | 2) for v in (1, 2, 3))
                     + struct.pack("<H", 2)))
    sheets = [("Data", False, biff5_cells(DATA, "cp1252")), ("Más", True, others)]
    (out / "biff5.xls").write_bytes(compound_file("Book", biff5_book(1252, sheets)))
    gbk = [("数据", False, biff5_cells([["你好"]], "gbk"))]
    (out / "biff5-gbk.xls").write_bytes(compound_file("Book", biff5_book(936, gbk)))
    (out / "biff5-encrypted.xls").write_bytes(
        compound_file("Book", biff5_book(1252, sheets, encrypted=True)))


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
    biff5(target)
    xlsb(target)
    no_sheet(target)
    declared(target)
    if len(sys.argv) > 2 and sys.argv[2] == "--bomb":
        bomb(target)
