// The stream that hands a batch's text to the thread running its LOAD DATA:
// every byte arrives once and in order through any buffer size, and a writer
// never waits on a reader that has gone.

#include "db/mysql/load_data.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

namespace kavrin::mysql {
namespace {

TEST(MySqlLoadStream, EveryPieceArrivesInOrderThroughSmallReads) {
  LoadStream stream;
  std::string sent;
  for (int i = 0; i < 200; ++i) sent += fmt::format("row {}\t{}\n", i, std::string(static_cast<size_t>(i % 37), 'x'));
  std::thread writer([&] {
    // More pieces than the stream holds: the writer waits for the reader.
    for (size_t at = 0; at < sent.size(); at += 50) stream.push(sent.substr(at, 50));
    stream.close();
  });
  std::string got;
  char buffer[7];
  while (size_t n = stream.read(buffer, sizeof buffer)) got.append(buffer, n);
  writer.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(stream.read(buffer, sizeof buffer), 0u) << "the end stays the end";
}

TEST(MySqlLoadStream, AWriterGoesOnOnceTheStatementEnded) {
  LoadStream stream;
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) stream.push("piece\n");  // far more than it holds
  });
  stream.end();
  writer.join();
  char buffer[16];
  EXPECT_EQ(stream.read(buffer, sizeof buffer), 0u);
}

}  // namespace
}  // namespace kavrin::mysql
