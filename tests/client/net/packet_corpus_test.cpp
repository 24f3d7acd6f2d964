// Replays the packet fuzz corpus through the fuzz target's body: no input may read
// past its bytes (the sanitizers watch) or rewrite a packet it cannot parse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "client/net/packet_fuzz_body.h"

namespace {

TEST(PacketCorpus, EveryInputRunsThroughFilterAndMappingSafely) {
  std::filesystem::path corpus =
      std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/client/net/packet_corpus";
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(packet_fuzz::RunOne(input.data(), input.size()), 0);
    ++count;
  }
  EXPECT_GT(count, 0u) << "no corpus under " << corpus;
  ReleaseResourceTables();
  TunnelInfo.overlapFound = 0;
  fullTunnel = 0;
}

}  // namespace
