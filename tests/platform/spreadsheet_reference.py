"""The usual readers of the files our readers take, for the tests that compare
the two: Python's csv module, openpyxl and python3-odf; and random workbooks
written by openpyxl, XlsxWriter and python3-odf from a fixed seed.

  csv MANIFEST OUT          MANIFEST: [{"path", "delimiter"}]; each file read by
                            csv.reader (default dialect), its records or its error
  xlsx DIR SEED COUNT OUT   COUNT workbooks written into DIR, read back by openpyxl
  ods DIR SEED COUNT OUT    COUNT ODS files written into DIR, read back by python3-odf

A workbook's answer is {"path", "sheets": [{"name", "rows": [[[kind, text], ...], ...]}]}:
the rectangle of used cells, each as its kind (empty, number, text, bool, date,
error) and the text a preview shows of it.
"""
import csv
import datetime
import decimal
import json
import os
import random
import sys


def number_text(value):
    """The shortest text that reads back to the number, without exponent and
    without a fractional part when whole."""
    if isinstance(value, int):
        return str(value)
    if value == 0:
        return "0"
    text = format(decimal.Decimal(repr(value)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def rectangle(cells):
    """cells: {(row, column): [kind, text]} of used cells -> rows of the rectangle."""
    if not cells:
        return []
    rows = [r for r, _ in cells]
    columns = [c for _, c in cells]
    return [[cells.get((r, c), ["empty", ""]) for c in range(min(columns), max(columns) + 1)]
            for r in range(min(rows), max(rows) + 1)]


# ---------------------------------------------------------------- CSV

def read_csv(manifest_path, out_path):
    answers = []
    with open(manifest_path, encoding="utf-8") as manifest:
        for entry in json.load(manifest):
            try:
                # utf-8-sig: a byte-order mark is no part of the first field.
                with open(entry["path"], encoding="utf-8-sig", newline="") as f:
                    answers.append({"records": list(csv.reader(f, delimiter=entry["delimiter"]))})
            except (csv.Error, UnicodeDecodeError) as e:
                answers.append({"error": str(e)})
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump(answers, out)


# ---------------------------------------------------------------- XLSX

# Number formats by what they show: a day, a time of day, both, or hours.
DATE_FORMATS = {
    "yyyy-mm-dd": "date", "d/m/yyyy": "date", "mmm d, yyyy": "date",
    "hh:mm:ss": "time", "h:mm AM/PM": "time",
    "yyyy-mm-dd hh:mm:ss": "datetime", "yyyy-mm-dd hh:mm:ss.000": "datetime", "d/m/yy h:mm": "datetime",
    "[h]:mm:ss": "elapsed", "[hh]:mm:ss": "elapsed",
}

ERRORS = ["#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!"]


def clock_text(total_ms):
    hours, rest = divmod(total_ms, 3_600_000)
    text = "{:02}:{:02}:{:02}".format(hours, rest // 60_000, rest // 1000 % 60)
    return text + (".{:03}".format(total_ms % 1000) if total_ms % 1000 else "")


def date_text(value, shape):
    """The ISO text of a date cell as openpyxl gives it (datetime, time or
    timedelta), milliseconds kept."""
    if isinstance(value, datetime.timedelta):
        return clock_text(round(value / datetime.timedelta(milliseconds=1)))
    if isinstance(value, datetime.time):
        return clock_text(((value.hour * 60 + value.minute) * 60 + value.second) * 1000
                          + round(value.microsecond / 1000))
    ms = round(value.microsecond / 1000)
    value = value.replace(microsecond=0) + datetime.timedelta(milliseconds=ms)
    of_day = ((value.hour * 60 + value.minute) * 60 + value.second) * 1000 + value.microsecond // 1000
    if shape == "date" and of_day == 0:
        return value.strftime("%Y-%m-%d")
    return value.strftime("%Y-%m-%d ") + clock_text(of_day)


def xlsxwriter_escaped(text):
    """A text as XlsxWriter writes it into a string item."""
    from xlsxwriter.sharedstrings import re_control_chars_1, re_control_chars_2
    text = re_control_chars_1.sub(r"_x005F\1", text)
    text = re_control_chars_2.sub(lambda match: "_x%04X_" % ord(match.group(1)), text)
    return text.replace("\uFFFE", "_xFFFE_").replace("\uFFFF", "_xFFFF_")


def random_text(rng, escapes):
    pieces = ["a", "Zoë", "李雷", "😀", " ", "  ", "\n", "\t", "\r", "\r\n", "x y", "_", "9"]
    if not escapes:
        return "".join(rng.choice(pieces) for _ in range(rng.randint(1, 6)))
    # XlsxWriter writes these as _xHHHH_ escapes, and escapes the underscore
    # of a text that looks like one.
    pieces += ["\x01", "\x1f", "\x0b", "\x00", "_x000D_", "_x005F_", "_x005f_", "_xD83D_", "_x00", "_x0041",
               "\ufffe", "\uffff"]
    from openpyxl.utils.escape import unescape
    while True:
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 6)))
        # XlsxWriter escapes only the first of two escape-like texts that
        # share an underscore ("_x0041" then "\x01"): Excel would read such a
        # text otherwise than it was written, so it is no test of a reader.
        if unescape(xlsxwriter_escaped(text)) == text:
            return text


def random_datetime(rng, is_1904):
    start = datetime.datetime(1904 if is_1904 else 1900, 3, 1)
    return start + datetime.timedelta(days=rng.randint(0, 60000), milliseconds=rng.randint(0, 86_399_999))


def random_cell(rng, writer, is_1904):
    """(kind, value, number format or None, extra): what to write in one cell."""
    kind = rng.choice(["text", "text", "number", "number", "bool", "date", "error", "formula", "rich"])
    if kind == "rich" and writer == "openpyxl":
        kind = "text"  # openpyxl 3.0 writes no rich text
    if kind == "formula" and writer == "openpyxl":
        kind = "number"  # nor cached formula results
    if kind == "text":
        return "text", random_text(rng, writer != "openpyxl"), None
    if kind == "rich":
        return "rich", [random_text(rng, True) for _ in range(rng.randint(2, 4))], None
    if kind == "number":
        value = rng.choice([rng.randint(-10**6, 10**6), rng.uniform(-1e6, 1e6), 0.1 + 0.2, 1e-7, 1e20, -0.0, 0.5,
                            rng.randint(-10**14, 10**14)])
        return "number", value, rng.choice([None, "0.00", "#,##0"])
    if kind == "bool":
        return "bool", rng.random() < 0.5, None
    if kind == "error":
        if writer == "openpyxl":
            return "error", rng.choice(ERRORS), None
        return "formula", ("=1/0", rng.choice(ERRORS)), None
    if kind == "formula":
        cached = rng.choice([rng.randint(-99, 99), 2.5, "text result", True, False, rng.choice(ERRORS)])
        return "formula", ("=A1&\"\"", cached), None
    fmt = rng.choice(list(DATE_FORMATS))
    shape = DATE_FORMATS[fmt]
    moment = random_datetime(rng, is_1904)
    if shape == "elapsed":
        value = datetime.timedelta(milliseconds=rng.randint(1, 5 * 86_400_000))
    elif shape == "time" and rng.random() < 0.7:
        value = moment.time()
    elif shape == "date" and rng.random() < 0.7:
        value = moment.date()
    else:
        value = moment
    return "date", value, fmt


def positions(rng):
    """Sparse cells: a few rows and columns, some far out, some left empty."""
    cells = set()
    first_row, first_column = rng.choice([0, 0, 2, 7]), rng.choice([0, 0, 1, 3])
    for _ in range(rng.randint(0, 30)):
        cells.add((first_row + rng.randint(0, 12), first_column + rng.randint(0, 6)))
    if rng.random() < 0.3:
        cells.add((rng.randint(30, 80), rng.randint(10, 20)))
    return sorted(cells)


SHEET_NAMES = ["Sheet", "Données", "Лист", "数据", "a b"]


def write_openpyxl(path, rng):
    import openpyxl
    from openpyxl.utils.datetime import CALENDAR_MAC_1904
    is_1904 = rng.random() < 0.4
    book = openpyxl.Workbook()
    if is_1904:
        book.epoch = CALENDAR_MAC_1904
    book.remove(book.active)
    for s in range(rng.randint(1, 3)):
        name = SHEET_NAMES[s] + str(s)
        sheet = book.create_sheet(name)
        for row, column in positions(rng):
            kind, value, fmt = random_cell(rng, "openpyxl", is_1904)
            cell = sheet.cell(row + 1, column + 1, value)
            if fmt:
                cell.number_format = fmt
        if rng.random() < 0.3:  # a styled cell without a value is no used cell
            sheet.cell(rng.randint(1, 20), rng.randint(1, 20)).number_format = "0.00"
    book.save(path)
    return {}


def write_xlsxwriter(path, rng):
    import xlsxwriter
    is_1904 = rng.random() < 0.4
    constant_memory = rng.random() < 0.4  # inline strings, rows in order
    book = xlsxwriter.Workbook(path, {"date_1904": is_1904, "constant_memory": constant_memory,
                                      "strings_to_numbers": False, "strings_to_formulas": False,
                                      "strings_to_urls": False})
    bold = book.add_format({"bold": True})
    formats = {}
    # openpyxl 3.0 leaves the _xHHHH_ escapes of a text undecoded (Excel and
    # later openpyxl decode them): the text written is what Excel shows.
    texts = {}
    for s in range(rng.randint(1, 3)):
        name = SHEET_NAMES[s] + str(s)
        sheet = book.add_worksheet(name)
        for row, column in positions(rng):
            kind, value, fmt = random_cell(rng, "xlsxwriter", is_1904)
            style = None
            if fmt:
                style = formats.setdefault(fmt, book.add_format({"num_format": fmt}))
            if kind == "text":
                sheet.write_string(row, column, value, style)
                texts[(name, row, column)] = value
            elif kind == "rich":
                parts = []
                for i, piece in enumerate(value):
                    parts += [bold, piece] if i % 2 else [piece]
                sheet.write_rich_string(row, column, *parts)
                texts[(name, row, column)] = "".join(value)
            elif kind == "number":
                sheet.write_number(row, column, value, style)
            elif kind == "bool":
                sheet.write_boolean(row, column, value)
            elif kind == "formula":
                formula, cached = value
                sheet.write_formula(row, column, formula, None, cached)
            elif kind == "date":
                sheet.write_datetime(row, column, value, style)
        if rng.random() < 0.3:
            sheet.write_blank(rng.randint(13, 20), rng.randint(0, 6), None, bold)
    book.close()
    return texts


def read_openpyxl(path, texts):
    import openpyxl
    book = openpyxl.load_workbook(path, data_only=True)
    sheets = []
    for sheet in book.worksheets:
        cells = {}
        for row in sheet.iter_rows():
            for cell in row:
                value = cell.value
                if value is None:
                    continue
                where = (cell.row - 1, cell.column - 1)
                if isinstance(value, bool):
                    cells[where] = ["bool", "true" if value else "false"]
                elif isinstance(value, (int, float)):
                    cells[where] = ["number", number_text(value)]
                elif isinstance(value, (datetime.datetime, datetime.date, datetime.time, datetime.timedelta)):
                    cells[where] = ["date", date_text(value, DATE_FORMATS.get(cell.number_format))]
                elif cell.data_type == "e":
                    cells[where] = ["error", value]
                else:
                    cells[where] = ["text", texts.get((sheet.title,) + where, value)]
        sheets.append({"name": sheet.title, "rows": rectangle(cells)})
    return sheets


def make_xlsx(folder, seed, count, out_path):
    rng = random.Random(seed)
    answers = []
    for i in range(count):
        writer = ["openpyxl", "xlsxwriter"][i % 2]
        path = os.path.join(folder, "{}_{}.xlsx".format(writer, i))
        texts = (write_openpyxl if writer == "openpyxl" else write_xlsxwriter)(path, rng)
        answers.append({"path": path, "sheets": read_openpyxl(path, texts)})
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump(answers, out)


# ---------------------------------------------------------------- ODS

def odf_text_of(cell):
    """A cell's text as python3-odf extracts it: its paragraphs, one a line;
    an annotation is no paragraph of the cell."""
    from odf import teletype
    from odf.namespaces import TEXTNS
    paragraphs = [teletype.extractText(child) for child in cell.childNodes
                  if child.nodeType == child.ELEMENT_NODE and child.qname == (TEXTNS, "p")]
    return "\n".join(paragraphs)


def read_odf(path):
    from odf.opendocument import load
    from odf.namespaces import OFFICENS, TABLENS
    document = load(path)
    sheets = []
    for table in document.spreadsheet.childNodes:
        if table.qname != (TABLENS, "table"):
            continue
        cells = {}
        row_index = 0
        for row in table.childNodes:
            if row.qname != (TABLENS, "table-row"):
                continue
            rows = int(row.getAttrNS(TABLENS, "number-rows-repeated") or 1)
            column = 0
            for cell in row.childNodes:
                if cell.qname not in ((TABLENS, "table-cell"), (TABLENS, "covered-table-cell")):
                    continue
                repeat = int(cell.getAttrNS(TABLENS, "number-columns-repeated") or 1)
                kind = cell.getAttrNS(OFFICENS, "value-type")
                text = odf_text_of(cell)
                entry = None
                if kind in ("float", "percentage", "currency"):
                    entry = ["number", number_text(float(cell.getAttrNS(OFFICENS, "value")))]
                elif kind == "date":
                    entry = ["date", cell.getAttrNS(OFFICENS, "date-value")]
                elif kind == "time":
                    entry = ["date", cell.getAttrNS(OFFICENS, "time-value")]
                elif kind == "boolean":
                    entry = ["bool", cell.getAttrNS(OFFICENS, "boolean-value")]
                elif kind == "string":
                    entry = ["text", cell.getAttrNS(OFFICENS, "string-value") or text]
                elif text:
                    entry = ["text", text]
                if entry:
                    for r in range(rows):
                        for c in range(repeat):
                            cells[(row_index + r, column + c)] = entry
                column += repeat
            row_index += rows
        sheets.append({"name": table.getAttrNS(TABLENS, "name"), "rows": rectangle(cells)})
    return sheets


def odf_paragraph(rng, P, S, A, Span, Tab, LineBreak):
    from odf import teletype
    paragraph = P()
    for _ in range(rng.randint(1, 4)):
        choice = rng.randrange(6)
        if choice == 0:
            # Runs of spaces become <text:s text:c="N"/>, some past 1024.
            teletype.addTextToElement(paragraph, rng.choice(["a  b", "   ", "x\ty", "l1\nl2", "é  李"]))
        elif choice == 1:
            paragraph.addElement(S(c=rng.choice([1, 2, 1023, 1024, 1025, 3000])))
        elif choice == 2:
            paragraph.addElement(A(href="https://example.org/" + str(rng.randrange(99)), text="link"))
        elif choice == 3:
            paragraph.addElement(Span(text=rng.choice(["span", "😀", " "])))
        elif choice == 4:
            paragraph.addElement(rng.choice([Tab, LineBreak])())
        else:
            paragraph.addText(rng.choice(["plain", "Zoë", "数据", "a b"]))
    return paragraph


def write_odf(path, rng):
    from odf.opendocument import OpenDocumentSpreadsheet
    from odf.office import Annotation
    from odf.dc import Creator, Date
    from odf.table import Table, TableRow, TableCell, CoveredTableCell
    from odf.text import P, S, A, Span, Tab, LineBreak
    document = OpenDocumentSpreadsheet()
    for s in range(rng.randint(1, 3)):
        table = Table(name=SHEET_NAMES[s] + str(s))
        for _ in range(rng.randint(0, 8)):
            repeat_rows = rng.choice([1, 1, 1, 2, 3])
            row = TableRow(numberrowsrepeated=repeat_rows) if repeat_rows > 1 else TableRow()
            for _ in range(rng.randint(0, 6)):
                repeat = rng.choice([1, 1, 1, 2, 4])
                attributes = {"numbercolumnsrepeated": repeat} if repeat > 1 else {}
                kind = rng.randrange(9)
                if kind == 0:
                    cell = TableCell(**attributes)  # empty
                elif kind == 1:
                    cell = TableCell(valuetype="float", value=rng.choice([1, -2.5, 0.1 + 0.2, 1e20, 1e-7, 45293]),
                                     **attributes)
                elif kind == 2:
                    cell = TableCell(valuetype="percentage", value=0.25, **attributes)
                elif kind == 3:
                    cell = TableCell(valuetype="currency", currency="EUR", value=rng.choice([3, 1234.5]),
                                     **attributes)
                elif kind == 4:
                    cell = TableCell(valuetype="boolean", booleanvalue=rng.choice(["true", "false"]), **attributes)
                elif kind == 5:
                    cell = TableCell(valuetype="date", datevalue=rng.choice(["2024-01-02", "2024-01-02T13:14:15",
                                                                             "1999-12-31T00:00:01.5"]),
                                     **attributes)
                elif kind == 6:
                    cell = TableCell(valuetype="time", timevalue=rng.choice(["PT13H14M15S", "PT00H00M01S"]),
                                     **attributes)
                elif kind == 7:
                    cell = CoveredTableCell(**attributes)
                else:
                    cell = TableCell(valuetype="string", **attributes)
                if kind != 7 and rng.random() < (0.8 if kind else 0.3):
                    if rng.random() < 0.3:  # a comment, which is no text of the cell
                        note = Annotation()
                        note.addElement(Creator(text="someone"))
                        note.addElement(Date(text="2024-01-02T00:00:00"))
                        note.addElement(odf_paragraph(rng, P, S, A, Span, Tab, LineBreak))
                        note.addElement(odf_paragraph(rng, P, S, A, Span, Tab, LineBreak))
                        cell.addElement(note)
                    for _ in range(rng.randint(1, 3) if kind == 8 else 1):
                        cell.addElement(odf_paragraph(rng, P, S, A, Span, Tab, LineBreak))
                row.addElement(cell)
            if rng.random() < 0.3:  # the customary trailing empty cells
                row.addElement(TableCell(numbercolumnsrepeated=1000))
            table.addElement(row)
        if rng.random() < 0.5:  # and rows to the sheet's end
            table.addElement(TableRow(numberrowsrepeated=1048000))
        document.spreadsheet.addElement(table)
    document.save(path)


def make_ods(folder, seed, count, out_path):
    rng = random.Random(seed)
    answers = []
    for i in range(count):
        path = os.path.join(folder, "odf_{}.ods".format(i))
        write_odf(path, rng)
        answers.append({"path": path, "sheets": read_odf(path)})
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump(answers, out)


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "csv":
        read_csv(sys.argv[2], sys.argv[3])
    elif command == "xlsx":
        make_xlsx(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif command == "ods":
        make_ods(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        sys.exit("unknown command " + command)
