// Runs a libFuzzer-style target without libFuzzer: every file named on the command
// line (or every file of a named folder) once, then, with -runs=N, N inputs made by
// flipping, inserting and cutting bytes of those files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  long runs = 0;
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An argument starting with "-runs=" sets the mutation count from the digits after its six
    // characters; strtol gives 0 when there are none, so then no mutations run.
    if (arg.rfind("-runs=", 0) == 0) {
      runs = std::strtol(arg.c_str() + 6, nullptr, 10);
      continue;
    }
    std::vector<std::filesystem::path> files;
    // A folder contributes its regular files, without going into subfolders; any other argument is
    // read as a file path as given.
    if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.emplace_back(arg);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // The target's return value is ignored here, so a failing target must stop the process itself.
  for (const auto& input : inputs) LLVMFuzzerTestOneInput(input.data(), input.size());
  // The fixed seed makes the same inputs give the same mutations on every run.
  std::mt19937 random(12345);
  // With no inputs the loop does not run, yet the summary still prints the requested count.
  for (long r = 0; r < runs && !inputs.empty(); ++r) {
    std::vector<uint8_t> m = inputs[random() % inputs.size()];
    int edits = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < edits; ++k) {
      switch (random() % 3) {
        case 0:
          // Flips one bit of one byte.
          if (!m.empty()) m[random() % m.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        // Inserts one random byte at any of size + 1 positions, the end included.
        case 1: m.insert(m.begin() + static_cast<long>(random() % (m.size() + 1)), static_cast<uint8_t>(random())); break;
        default:
          // Cuts the input to a shorter length, possibly zero: a 5-byte input keeps 0 to 4 bytes.
          if (!m.empty()) m.resize(random() % m.size());
      }
    }
    LLVMFuzzerTestOneInput(m.data(), m.size());
  }
  std::printf("ran %zu inputs and %ld mutations\n", inputs.size(), runs);
  return 0;
}
