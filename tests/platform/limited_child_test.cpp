// A helper child under limits: how it ended, in each way a hostile input can
// end it, and what it could reach of ours.
#include "source_dir.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "platform/process/limited_child.hpp"
#include "platform/spreadsheet/xls_records.hpp"
#include "support/temp_dir.hpp"

using namespace kavrin;
using process::ChildEnd;

namespace {

struct Run {
  ChildEnd end;
  std::string output;
};

Run run_shell(const std::string& script, process::ChildLimits limits = {}, size_t stop_after = 0) {
  Run run;
  auto end = process::run_limited_child("/bin/sh", {"-c", script}, limits, [&](std::string_view bytes) {
    run.output.append(bytes);
    return stop_after == 0 || run.output.size() < stop_after;
  });
  EXPECT_TRUE(end.ok()) << end.error();
  if (end.ok()) run.end = *end;
  return run;
}

}  // namespace

TEST(LimitedChild, EachWayOfEndingIsToldApart) {
  process::ChildLimits quick;
  quick.wall_time = std::chrono::milliseconds(700);
  quick.cpu_time = std::chrono::seconds(1);

  auto exited = run_shell("printf hello; exit 3");
  EXPECT_EQ(exited.output, "hello");
  EXPECT_EQ(exited.end.how, ChildEnd::How::kExited);
  EXPECT_EQ(exited.end.describe(quick), "the reader exited with status 3");

  auto crashed = run_shell("kill -SEGV $$");
  EXPECT_EQ(crashed.end.how, ChildEnd::How::kSignalled);
  EXPECT_EQ(crashed.end.describe(quick), "the reader was ended by signal 11 (Segmentation fault)");

  // Asleep with its output open: the wall clock ends it.
  const auto before = std::chrono::steady_clock::now();
  auto asleep = run_shell("sleep 30", quick);
  EXPECT_EQ(asleep.end.how, ChildEnd::How::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(asleep.end.describe(quick), "the reader took longer than 0.7 seconds");

  // Busy: the processor limit ends it.
  quick.wall_time = std::chrono::seconds(20);
  auto busy = run_shell("while :; do :; done", quick);
  EXPECT_EQ(busy.end.how, ChildEnd::How::kSignalled);
  EXPECT_EQ(busy.end.describe(quick), "the reader used more than 1 seconds of processor time");

  // The caller has what it wants: the child goes.
  auto endless = run_shell("yes", {}, 100000);
  EXPECT_EQ(endless.end.how, ChildEnd::How::kStopped);
}

TEST(LimitedChild, TheChildReachesNoDescriptorOfOurs) {
  kavrin::testing::TempDir dir;
  // A descriptor of ours without close-on-exec, as a library might leave one.
  int ours = ::open((dir / "secret").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(ours, 3);
  auto fds = run_shell("ls /proc/self/fd");
  EXPECT_EQ(fds.output, "0\n1\n2\n3\n") << "3 is ls's own listing";
  ::close(ours);

  // No more files than the limit at once.
  process::ChildLimits few;
  few.open_files = 8;
  auto many = run_shell("exec 3</dev/null 4</dev/null 5</dev/null 6</dev/null 7</dev/null 8</dev/null && echo opened", few);
  EXPECT_EQ(many.output, "");

  auto missing = process::run_limited_child(dir / "no-such-program", {}, {}, [](std::string_view) { return true; });
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("is missing"), std::string::npos) << missing.error();
}

TEST(XlsRecords, OutputNotInTheFormIsGarbageAndAnUnfinishedOneIsNoEnd) {
  // Written by the child's own writer from a real workbook.
  std::string good;
  sheet::write_xls_records(std::string(KAVRIN_SOURCE_DIR) + "/tests/fixtures/spreadsheet/features.xls", size_t{0},
                           [&](std::string_view bytes) { good.append(bytes); });
  std::vector<std::string> names;
  size_t cells = 0;
  auto reader_for = [&] {
    return sheet::XlsRecordReader({[&](std::string n) { names.push_back(std::move(n)); },
                                   [&](uint32_t, uint32_t, sheet::Cell) { return ++cells > 0; }});
  };
  auto whole = reader_for();
  // Fed a byte at a time, as a pipe may hand it over.
  for (char c : good) ASSERT_TRUE(whole.feed(std::string_view(&c, 1)));
  EXPECT_TRUE(whole.ended());
  EXPECT_EQ(names, (std::vector<std::string>{"People", "Offset", "Empty"}));
  EXPECT_GT(cells, 20u);

  struct Case {
    std::string bytes;
    std::optional<std::string> garbage;
  };
  const std::string cell_head = std::string("C") + std::string(4, '\0') + std::string(4, '\0');
  const std::vector<Case> cases = {
      {"X", "an unknown record"},
      {good.substr(0, good.size() - 1), std::nullopt},  // cut short: no end
      {good + "D", "output after its end"},
      {cell_head + '\x09', "a cell of an unknown kind"},
      {std::string("S\xff\xff\xff\x7f"), "a sheet name too long"},
      {std::string("S\x02\0\0\0\xc3\x28", 7), "a sheet name that is not UTF-8"},
      {std::string("C\0\0\x10\0\0\0\0\0\x03\x02", 11), "a cell outside the sheet's limits"},
      {cell_head + '\x03' + '\x07', "a malformed boolean cell"},
      {cell_head + '\x03' + '\x01' + cell_head + '\x03' + '\x01', "cells out of order"},
  };
  for (const auto& c : cases) {
    auto reader = reader_for();
    reader.feed(c.bytes);
    EXPECT_EQ(reader.garbage(), c.garbage) << ::testing::PrintToString(c.bytes);
    if (!c.garbage) {
      EXPECT_FALSE(reader.ended());
    }
  }
}
