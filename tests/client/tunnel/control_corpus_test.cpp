// Replays the control channel's fuzz corpora through the fuzz bodies under the
// sanitizers, and checks that the well-formed inputs among them do get through, so
// that the corpora keep reaching the code behind the first checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/tunnel/control_fuzz_bodies.h"

namespace {

// Reads every regular file directly in the named folder under the source tree, whole and in
// binary, and pairs its bytes with its file name. Other entries are skipped. The order is whatever
// directory_iterator gives, so nothing below may depend on it.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Corpus(const char* name) {
  std::filesystem::path folder = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/client/tunnel" / name;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    inputs.emplace_back(entry.path().filename().string(),
                        std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>()));
  }
  return inputs;
}

// Pairs a corpus folder with the fuzz body that takes each of its inputs, as pointer and length.
struct Target {
  const char* corpus;
  int (*run)(const uint8_t*, size_t);
};

TEST(ControlCorpus, EveryInputRunsCleanly) {
  const Target targets[] = {{"control_read_corpus", control_fuzz::RunReadPacket},
                            {"control_reply_corpus", control_fuzz::RunParseReply},
                            {"tunnel_decrypt_corpus", control_fuzz::RunDecrypt}};
  for (const Target& t : targets) {
    auto inputs = Corpus(t.corpus);
    // Five inputs at the least, so a corpus emptied of its files fails here instead of passing
    // with nothing run.
    EXPECT_GE(inputs.size(), 5u) << t.corpus;
    for (const auto& [name, bytes] : inputs)
      EXPECT_EQ(t.run(bytes.data(), bytes.size()), 0) << t.corpus << "/" << name;
  }
  // Called once after all three corpora, so packet protection state left by the runs does not
  // carry into later tests.
  ipsec_release();
}

TEST(ControlCorpus, WellFormedInputsReachTheirResults) {
  for (const auto& [name, bytes] : Corpus("control_reply_corpus")) {
    // Skipped because it is not well-formed, and so has no result to check.
    if (name == "broken_json") continue;
    // The first byte of each input picks the parse and is not part of the message. Its low three
    // bits are the reply kind and bit 3 is the flag. For example, 0x0A gives kind 2 and flag 1.
    std::string_view message(reinterpret_cast<const char*>(bytes.data()) + 1, bytes.size() - 1);
    TunnelSaInfo sa{};
    int32_t r = ParseResponseData(message, bytes[0] & 7, (bytes[0] >> 3) & 1, &sa);
    // Two named inputs have results of their own, -5 and -4. Every other well-formed reply must
    // give 0.
    EXPECT_EQ(r, name == "tunnel_info_result" ? -5 : name == "name_zero" ? -4 : 0) << name;
    if (name == "user_resource") {
      EXPECT_EQ(TunnelInfo.resourceCount, 3) << name;
    }
    // Cleared between inputs so that one reply's resources and DNS entries are not counted with
    // the next.
    ReleaseResourceTables();
    TunnelInfo.dnsCount = 0;
  }
  // Keys are set before any packet is opened, so a good packet can decrypt to 0.
  control_fuzz::InitKeys();
  for (const auto& [name, bytes] : Corpus("tunnel_decrypt_corpus")) {
    // Only inputs named packet_ are well-formed datagrams. Their first byte is dropped, as in the
    // reply loop.
    if (name.rfind("packet_", 0) != 0) continue;
    std::vector<uint8_t> datagram(bytes.begin() + 1, bytes.end());
    uint32_t length = 0;
    EXPECT_EQ(DecryptTunnelPacket(datagram.data() + kProtectedHeaderSize, &length, datagram.data(),
                                  static_cast<uint32_t>(datagram.size())),
              0)
        << name;
  }
  ipsec_release();
}

}  // namespace
