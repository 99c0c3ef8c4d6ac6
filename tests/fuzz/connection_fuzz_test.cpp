// The committed seeds of connection_fuzz reach both of the server's serving paths and the
// hand-overs between them: a corpus that only ever took one path would check nothing of the
// other. Each seed is replayed through the target, and the counter it stands for must move.
#include "lib/http/server.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace routegate::fuzz {

http::AnswerPaths connectionFuzzAnswerPaths();

namespace {

struct Seed {
  const char* name; // corpus/connection_fuzz/seed-<name>
  const char* path; // the counter's name
  std::uint64_t http::AnswerPaths::*counter;
};

void PrintTo(const Seed& s, std::ostream* os) { *os << s.name; }

class ConnectionFuzzSeed : public ::testing::TestWithParam<Seed> {};

TEST_P(ConnectionFuzzSeed, TakesItsPath) {
  const Seed& seed = GetParam();
  std::ifstream in(std::string(CONNECTION_FUZZ_CORPUS "/seed-") + seed.name, std::ios::binary);
  ASSERT_TRUE(in) << seed.name;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  const std::uint64_t before = connectionFuzzAnswerPaths().*seed.counter;
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  EXPECT_GT(connectionFuzzAnswerPaths().*seed.counter, before) << seed.name;
}

using P = http::AnswerPaths;

INSTANTIATE_TEST_SUITE_P(Seeds, ConnectionFuzzSeed,
                         ::testing::Values(Seed{"get", "Inline", &P::inlined},
                                           Seed{"pipelined", "Inline", &P::inlined},
                                           Seed{"head-in-pieces", "MidHead", &P::midHead},
                                           Seed{"head-in-pieces", "Coroutine", &P::coroutine},
                                           Seed{"post-echo", "Handler", &P::handler},
                                           Seed{"post-echo", "Coroutine", &P::coroutine},
                                           Seed{"wait", "Handler", &P::handler}),
                         [](const ::testing::TestParamInfo<Seed>& info) {
                           std::string name;
                           for (char c : std::string(info.param.name))
                             name.push_back(c == '-' ? '_' : c);
                           return name + "_" + info.param.path;
                         });

} // namespace
} // namespace routegate::fuzz
