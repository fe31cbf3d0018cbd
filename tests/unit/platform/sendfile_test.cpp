#include "platform/sendfile.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "platform/os_features.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadDescriptor;

// Bytes that no two offsets of the file share a pattern for, so a piece sent twice, left out
// or taken from the wrong offset shows.
std::string numbered(std::size_t size) {
  std::string out;
  out.reserve(size + 16);
  for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + ',';
  out.resize(size);
  return out;
}

// A connected loopback TCP pair: the sending end non-blocking, both buffers small, so a
// large send fills them and has to wait for the reader.
struct Connection {
  UniqueFd sender;
  UniqueFd receiver;
};

Connection connectLoopback() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Connection c;
  c.receiver = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
  int small = 32 * 1024;
  ::setsockopt(c.receiver.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(::connect(c.receiver.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  c.sender = UniqueFd(::accept(listener.get(), nullptr, nullptr));
  EXPECT_TRUE(c.sender.valid());
  ::setsockopt(c.sender.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::fcntl(c.sender.get(), F_SETFL, ::fcntl(c.sender.get(), F_GETFL) | O_NONBLOCK);
  return c;
}

bool brokenPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Each test runs with the system's direct path and with the portable fallbacks.
class SendFileTest : public kv::testing::TempDirTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    UsePortableFallbacksForTesting(GetParam());
  }
  void TearDown() override {
    UsePortableFallbacksForTesting(false);
    TempDirTest::TearDown();
  }
  // True when the file's bytes go through a buffer: asked to, or the build has no sendfile.
  static bool copies() {
#if defined(KV_USE_LINUX_SENDFILE) || defined(KV_USE_BSD_SENDFILE)
    return GetParam();
#else
    return true;
#endif
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, SendFileTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Portable" : "Direct"; });

TEST_P(SendFileTest, AnonymousFileHoldsTheBytesAndHasNoName) {
  const std::string contents = numbered(300'000);
  auto file = CreateAnonymousFile(contents);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(ReadDescriptor(file->get()), contents);
  struct stat st {};
  ASSERT_EQ(::fstat(file->get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), contents.size());
  EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(fs::is_empty(dir() / "tmp")) << "a temporary file was left behind";

  auto empty = CreateAnonymousFile("");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(ReadDescriptor(empty->get()), "");
}

TEST_P(SendFileTest, SendsHeadAndRangeWholeWaitingWhileTheSocketIsFull) {
  const std::string contents = numbered(3'000'000);
  auto file = CreateAnonymousFile(contents);
  ASSERT_TRUE(file) << file.error().message;
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t offset;
    std::size_t count;
  };
  const Case cases[] = {
      {"head and whole file", "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n", 0,
       contents.size()},
      {"whole file, no head", "", 0, contents.size()},
      {"a range from the middle", "head|", 123457, 2000000},
      {"head alone", "only the head", 0, 0},
      {"a head larger than the buffers", numbered(400'000), 10, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = connectLoopback();
    const std::string want = c.head + contents.substr(c.offset, c.count);
    std::string got;
    std::thread reader([&] {
      // Start late, so the sender meets a full socket first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      char buf[65536];
      while (got.size() < want.size()) {
        ssize_t n = ::recv(conn.receiver.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    });
    std::size_t sent = 0;
    int waits = 0;
    while (sent < want.size()) {
      std::size_t headDone = std::min(sent, c.head.size());
      std::size_t fileDone = sent - headDone;
      auto progress = SendFileRange(conn.sender.get(), std::string_view(c.head).substr(headDone),
                                    file->get(), c.offset + fileDone, c.count - fileDone);
      if (!progress) {
        ADD_FAILURE() << progress.error().message;
        break;
      }
      sent += progress->sent;
      if (!progress->wouldBlock) {
        EXPECT_EQ(sent, want.size()) << "stopped early without a full socket";
        break;
      }
      ++waits;
      pollfd p{conn.sender.get(), POLLOUT, 0};
      if (::poll(&p, 1, 10000) != 1) {
        ADD_FAILURE() << "the socket never took more";
        break;
      }
    }
    EXPECT_EQ(sent, want.size()) << "the bytes reported sent";
    // However the sending went, the reader ends.
    ::shutdown(conn.sender.get(), SHUT_WR);
    reader.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the received bytes differ from the head and the range";
    if (want.size() > 1'000'000) {
      EXPECT_GT(waits, 0) << "the socket was never full";
    }
  }
}

TEST_P(SendFileTest, ClosedPeerIsAnErrorNotASignal) {
  const std::string contents = numbered(2'000'000);
  auto file = CreateAnonymousFile(contents);
  ASSERT_TRUE(file) << file.error().message;
  Connection conn = connectLoopback();
  conn.receiver = UniqueFd();

  // The first send may still land in the buffer; the reset then fails the next ones, with
  // a broken pipe at the latest on the call after the reset was reported.
  int errors = 0;
  std::string last;
  for (int i = 0; i < 50 && errors < 2; ++i) {
    auto progress = SendFileRange(conn.sender.get(), "head", file->get(), 0, contents.size());
    if (!progress) {
      ++errors;
      last = progress.error().message;
    } else if (progress->wouldBlock) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(errors, 2);
  if (copies()) {
    EXPECT_TRUE(last.starts_with("write: ")) << last;
  } else {
    EXPECT_TRUE(last.starts_with("send: ") || last.starts_with("sendfile: ")) << last;
  }
  EXPECT_FALSE(brokenPipePending()) << "a SIGPIPE was left waiting";
}

TEST_P(SendFileTest, FileShorterThanTheRangeIsAnError) {
  auto file = CreateAnonymousFile("short");
  ASSERT_TRUE(file) << file.error().message;
  Connection conn = connectLoopback();
  auto progress = SendFileRange(conn.sender.get(), "", file->get(), 0, 100);
  ASSERT_FALSE(progress);
  EXPECT_EQ(progress.error().message,
            copies() ? "read: file ends before the range" : "sendfile: file ends before the range");
  char buf[16];
  EXPECT_EQ(::recv(conn.receiver.get(), buf, sizeof buf, 0), 5) << "the bytes before the end";
}

}  // namespace
}  // namespace kv::platform
