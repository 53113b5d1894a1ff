/*
 * Two inline Python scripts, which need openpyxl and odfpy, write the same sheets as XLSX and ODS,
 * and each path is returned with the texts its cells should show. A failed script is recorded with
 * its output but does not stop the function, so both entries come back even if a file is missing.
 */
#include "support/number_books.hpp"

#include <gtest/gtest.h>

#include "support/subprocess.hpp"

namespace kavrin::testing {

std::vector<NumberBook> write_number_books(const std::filesystem::path& dir) {
  // One Python literal is spliced into both scripts, so the two books can't drift apart. A change
  // to its numbers must be repeated in the expected texts below.
  const std::string sheets =
      "[('Numbers', [['t','v','r','x']] + [[n,n,n,n] for n in (0.000001, 1e21, 42, -0.125, 123456789.125,"
      " 0.30000000000000004)]), ('More', [['t'], [0.000001], [1e21]]),"
      " ('Flags', [['t','v','r'], [True,True,True], [False,False,False]])]";
  const std::string xlsx = (dir / "numbers.xlsx").string(), ods = (dir / "numbers.ods").string();
  auto made = run_command({"/usr/bin/python3", "-c",
                           "import openpyxl,sys\nwb=openpyxl.Workbook(); wb.remove(wb.active)\n"
                           "for name, rows in " + sheets + ":\n  ws = wb.create_sheet(name)\n"
                           "  for r in rows: ws.append(r)\nwb.save(sys.argv[1])\n",
                           xlsx});
  EXPECT_EQ(made.exit_code, 0) << made.output;
  // Booleans are tested before the final branch, which would otherwise store them as floats. The
  // cell's paragraph is Python's str(), "1e-06" for 0.000001, while the text expected below is
  // "0.000001".
  made = run_command({"/usr/bin/python3", "-c",
                      "import sys\nfrom odf.opendocument import OpenDocumentSpreadsheet\n"
                      "from odf.table import Table, TableRow, TableCell\nfrom odf.text import P\n"
                      "doc = OpenDocumentSpreadsheet()\nfor name, rows in " + sheets + ":\n"
                      "  t = Table(name=name)\n  for r in rows:\n    tr = TableRow()\n    for v in r:\n"
                      "      if isinstance(v, str): c = TableCell(valuetype='string')\n"
                      "      elif isinstance(v, bool):\n"
                      "        c = TableCell(valuetype='boolean', booleanvalue=str(v).lower())\n"
                      "      else: c = TableCell(valuetype='float', value=v)\n"
                      "      c.addElement(P(text=str(v)))\n      tr.addElement(c)\n    t.addElement(tr)\n"
                      "  doc.spreadsheet.addElement(t)\ndoc.save(sys.argv[1])\n",
                      ods});
  EXPECT_EQ(made.exit_code, 0) << made.output;
  const std::vector<std::string> common{"0.000001", "1000000000000000000000", "42", "-0.125", "123456789.125"};
  // Only the last number tells the formats apart: 0.30000000000000004 rounds to 0.3 at 16 digits
  // and needs all 17 to survive.
  std::vector<std::string> sixteen = common, seventeen = common;
  sixteen.push_back("0.3");
  seventeen.push_back("0.30000000000000004");
  return {{xlsx, sixteen}, {ods, seventeen}};
}

}  // namespace kavrin::testing
