#include "platform/read_ahead.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace pallex::platform {
namespace {

// A connected pair of stream sockets; `reader` has read-ahead, both are non-blocking.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    reader = fds[0];
    writer = fds[1];
    enable_read_ahead(reader);
  }
  ~Pair() {
    if (reader >= 0) ::close(reader);
    if (writer >= 0) ::close(writer);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  int reader = -1, writer = -1;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + i * 7 % 26);
  return s;
}

// Reads through recv `piece` bytes at a time until `n` bytes came or the socket has none.
std::string recv_pieces(int fd, std::size_t n, std::size_t piece) {
  std::string got;
  std::vector<char> buf(piece);
  while (got.size() < n) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got.append(buf.data(), std::size_t(r));
  }
  return got;
}

int poll_in(int fd, short events = POLLIN) {
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, 0);
  return n == 1 ? p.revents : n;
}

TEST(ReadAhead, SmallReadsGetEveryByteInOrderFromFewSystemReads) {
  Pair p;
  // Less than the socket buffer holds, so the write goes in whole.
  const std::string sent = pattern(120 * 1024);
  p.send(sent);
  // The first small read takes up to the buffer's size off the socket.
  char first[100];
  ASSERT_EQ(::recv(p.reader, first, sizeof first, 0), ssize_t(sizeof first));
  EXPECT_EQ(read_ahead_buffered(p.reader), kReadAheadMinBytes - sizeof first);
  const std::string rest = recv_pieces(p.reader, sent.size() - sizeof first, 4096);
  EXPECT_EQ(rest.size(), sent.size() - sizeof first);
  EXPECT_TRUE(std::string(first, sizeof first) + rest == sent) << "the bytes came out of order";
  EXPECT_EQ(read_ahead_buffered(p.reader), 0u);
}

TEST(ReadAhead, PollSeesBufferedBytesThatTheSocketNoLongerHolds) {
  Pair p;
  p.send(pattern(1000));
  char one[10];
  ASSERT_EQ(::recv(p.reader, one, sizeof one, 0), 10);
  // The socket itself is empty now; the 990 bytes wait in the buffer.
  EXPECT_EQ(poll_in(p.reader), POLLIN);
  // Asked about writing too, it answers that once the buffer is empty.
  EXPECT_EQ(poll_in(p.reader, POLLIN | POLLOUT), POLLIN);
  // Among other descriptors, only the buffered one and the really ready ones count.
  Pair other;
  pollfd fds[] = {{other.reader, POLLIN, 0}, {p.reader, POLLIN, 0}, {other.writer, POLLOUT, 0}};
  EXPECT_EQ(::poll(fds, 3, 0), 2);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_EQ(fds[1].revents, POLLIN);
  EXPECT_EQ(fds[2].revents, POLLOUT);
  EXPECT_EQ(recv_pieces(p.reader, 990, 4096).size(), 990u);
  EXPECT_EQ(poll_in(p.reader), 0);
  EXPECT_EQ(poll_in(p.reader, POLLIN | POLLOUT), POLLOUT);
}

TEST(ReadAhead, EmptyEndAndPeekBehaveAsTheSocketDoes) {
  Pair p;
  char buf[64];
  errno = 0;
  EXPECT_EQ(::recv(p.reader, buf, sizeof buf, 0), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  p.send("hello world");
  ASSERT_EQ(::recv(p.reader, buf, 5, 0), 5);
  // A peek shows what is buffered without taking it.
  ASSERT_EQ(::recv(p.reader, buf, sizeof buf, MSG_PEEK), 6);
  EXPECT_EQ(std::string(buf, 6), " world");
  ASSERT_EQ(::recv(p.reader, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), " world");

  // The peer's end comes after the last buffered byte.
  p.send("tail");
  ::close(p.writer);
  p.writer = -1;
  ASSERT_EQ(::recv(p.reader, buf, 2, 0), 2);
  EXPECT_EQ(::recv(p.reader, buf, sizeof buf, 0), 2);
  EXPECT_EQ(::recv(p.reader, buf, sizeof buf, 0), 0);
}

TEST(ReadAhead, ClosingEndsItSoANewDescriptorOfTheSameNumberReadsPlainly) {
  int number;
  {
    Pair p;
    p.send(pattern(5000));
    char one[1];
    ASSERT_EQ(::recv(p.reader, one, 1, 0), 1);
    ASSERT_GT(read_ahead_buffered(p.reader), 0u);
    number = p.reader;
  }
  // The lowest free number is handed out again.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int reused = fds[0] == number ? fds[0] : fds[1] == number ? fds[1] : -1;
  ASSERT_NE(reused, -1);
  const int peer = reused == fds[0] ? fds[1] : fds[0];
  EXPECT_EQ(read_ahead_buffered(reused), 0u);
  ASSERT_EQ(::write(peer, "abc", 3), 3);
  char buf[8];
  // Neither the old bytes nor a buffer: a small recv leaves the rest for read().
  ASSERT_EQ(::recv(reused, buf, 1, 0), 1);
  EXPECT_EQ(buf[0], 'a');
  ASSERT_EQ(::read(reused, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace pallex::platform
