// The master-side reader of a real pseudo-terminal pair.

#include "platform/pty.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

namespace pallex::platform {
namespace {

// Text without line ends, so the terminal's output processing leaves it as it is.
std::string pattern(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + " abcdefghijklmnopqrstuvwxyz ";
  s.resize(size);
  return s;
}

// The terminal hands out a few KiB per read(2); one reader pass takes all that
// is waiting, up to the buffer's size, keeps the order, and the end comes after it.
TEST(PtyReaderTest, APassTakesWhatIsWaitingUpToTheBufferAndTheEndComesAfterIt) {
  auto pair = open_pty(80, 24);
  ASSERT_TRUE(pair) << core::fmt_app_error(pair.error());
  auto reader = pair->master.clone_reader();
  ASSERT_TRUE(reader);
  // As much as the terminal holds with nobody reading (about 15 KiB): the writes never block.
  ASSERT_EQ(::fcntl(pair->slave.get(), F_SETFL, ::fcntl(pair->slave.get(), F_GETFL) | O_NONBLOCK), 0);
  const std::string text = pattern(64 * 1024);
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(pair->slave.get(), text.data() + off, std::min<std::size_t>(1024, text.size() - off));
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  const std::string sent = text.substr(0, off);
  ASSERT_GE(sent.size(), 8000u);

  std::vector<char> small(6000);
  auto first = reader->read(small);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, small.size());
  std::string got(small.data(), *first);

  std::vector<char> big(64 * 1024);
  auto second = reader->read(big);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, sent.size() - small.size());
  got.append(big.data(), *second);
  EXPECT_EQ(got, sent);

  pair->slave.reset();
  auto end = reader->read(big);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

}  // namespace
}  // namespace pallex::platform
