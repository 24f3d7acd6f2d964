// The control channel against a gateway that misbehaves: one that stops half way
// through a TLS record, or stops reading, fails the call after the stall limit instead
// of holding the thread; the close_notify goes out once and never waits; and the
// socket, handed over blocking, stays non-blocking whatever else happens to the
// connection meanwhile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel/control_channel.h"
#include "client/tunnel/control_messages.h"
#include "client/tunnel/control_senders.h"
#include "platform/event.h"
#include "support/tls_pair.h"

namespace {

// The control channel's client end of a TLS pair; the test plays the gateway.
class TlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.ok());
    server = pair.server();
    client = pair.client();
    fds[0] = pair.clientSocket();
    fds[1] = pair.serverSocket();
    // Whatever the server sends after the handshake (session tickets) is taken in now,
    // so that the client's next read starts at the record under test.
    const std::string hello = "HTTP/1.1 200 HELLO\r\nContent-length: 0\r\n\r\n";
    ASSERT_EQ(SSL_write(server, hello.data(), static_cast<int>(hello.size())),
              static_cast<int>(hello.size()));
    std::vector<char> buffer(kControlReplyBufferSize);
    int32_t total = 0;
    ASSERT_EQ(ReadPacket(client, buffer.data(), kControlReplyBufferSize, &total, nullptr), 1);
    savedLimit = controlStallLimitMs;
    controlStallLimitMs = 300;
  }

  void TearDown() override { controlStallLimitMs = savedLimit; }

  // The bytes of one TLS record holding text, as the server would send them.
  std::string RecordOf(const std::string& text) {
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(server, memory);  // the server now writes into memory
    EXPECT_EQ(SSL_write(server, text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
    char* data = nullptr;
    long size = BIO_get_mem_data(memory, &data);
    return std::string(data, static_cast<size_t>(size));
  }

  // Runs call on another thread; when it has not returned after a generous wait the
  // server's end is shut down to free it, and the test fails.
  template <typename Call>
  int ReturnsWithinTime(Call call) {
    std::future<int> result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call was still blocked long after the stall limit";
      ::shutdown(fds[1], SHUT_RDWR);
    }
    return result.get();
  }

  testsupport::TlsPair pair;
  int fds[2] = {-1, -1};
  SSL* server = nullptr;
  SSL* client = nullptr;
  uint32_t savedLimit = 0;
};

TEST_F(TlsPair, ARecordThatStopsHalfWayFailsTheReadAfterTheStallLimit) {
  const std::string record = RecordOf("HTTP/1.1 200 SSLVPN_IP_SERVER_KEEP_ALIVE\r\nContent-length: 0\r\n\r\n");
  ASSERT_GT(record.size(), 8u);
  ASSERT_EQ(::write(fds[1], record.data(), record.size() - 4), static_cast<ssize_t>(record.size() - 4));
  int result = ReturnsWithinTime([this] {
    std::vector<char> buffer(kControlReplyBufferSize);
    int32_t total = 0;
    return static_cast<int>(ReadPacket(client, buffer.data(), kControlReplyBufferSize, &total, nullptr));
  });
  EXPECT_EQ(result, 0);
  EXPECT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0) << "the socket went back to blocking";
}

TEST_F(TlsPair, AWriteToAGatewayThatStopsReadingFailsAfterTheStallLimit) {
  // Far more than the socket buffers of both ends hold.
  const std::vector<char> data(8 * 1024 * 1024, 'x');
  int error = 0;
  int result = ReturnsWithinTime([&] {
    return ChannelWrite(client, data.data(), static_cast<int>(data.size()), &error);
  });
  EXPECT_LE(result, 0);
  EXPECT_NE(error, SSL_ERROR_NONE);
  EXPECT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0) << "the socket went back to blocking";
}

TEST_F(TlsPair, AWriteEndsAtTheStallLimitWhileAnotherThreadSelectsAndClearsTheSocketEvent) {
  // The session thread selects and clears the control connection's event while the
  // send thread writes an access log on it; no switch of the socket's mode may leave
  // the write blocked in the kernel.
  const std::vector<char> data(8 * 1024 * 1024, 'x');
  SocketReadEvent event;
  std::atomic<bool> writing{true};
  std::thread selector([&] {
    while (writing) {
      SetSslSocketEvent(client, &event);
      SetSslSocketEvent(client, nullptr);
    }
  });
  int error = 0;
  int result = ReturnsWithinTime([&] {
    return ChannelWrite(client, data.data(), static_cast<int>(data.size()), &error);
  });
  writing = false;
  selector.join();
  EXPECT_LE(result, 0);
  EXPECT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0) << "the socket went back to blocking";
}

TEST_F(TlsPair, TheWaitForRoomEndsWhenTheWriterIsToldToStop) {
  const std::vector<char> data(8 * 1024 * 1024, 'x');
  controlStallLimitMs = kControlStallLimitMs;
  platform::Event stop(true, false);
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.Set();
  });
  int error = 0;
  int result = ReturnsWithinTime([&] {
    return ChannelWrite(client, data.data(), static_cast<int>(data.size()), &error, &stop);
  });
  stopper.join();
  EXPECT_LE(result, 0);
}

// A thread that only asks whether the connection has something to read (the wait
// list does so each time it waits) is never held up by a write that waits for room.
TEST_F(TlsPair, AskingForTheReadEventNeverWaitsForAWriteThatWaitsForRoom) {
  const std::vector<char> data(8 * 1024 * 1024, 'x');
  controlStallLimitMs = kControlStallLimitMs;
  platform::Event stop(true, false);
  SocketReadEvent event;
  SetSslSocketEvent(client, &event);
  int error = 0;
  std::future<int> writer = std::async(std::launch::async, [&] {
    return ChannelWrite(client, data.data(), static_cast<int>(data.size()), &error, &stop);
  });
  // Ask again and again while the write fills the socket and then waits for room.
  std::future<int> asker = std::async(std::launch::async, [&] {
    int asked = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1); std::chrono::steady_clock::now() < end;
         ++asked)
      EXPECT_GE(event.fd(), 0);
    return asked;
  });
  const bool answered = asker.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the question waited for the write";
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the write did not wait for room";
  stop.Set();
  EXPECT_LE(writer.get(), 0);
  EXPECT_GT(asker.get(), 0);
  SetSslSocketEvent(client, nullptr);
}

// Bytes waiting on the gateway's side of the pair, once they have stopped growing for a
// while: the client's write has filled the socket and waits for room.
int QueuedOnceStill(int fd) {
  int queued = -1;
  for (int still = 0, i = 0; still < 10 && i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = 0;
    if (::ioctl(fd, FIONREAD, &now) != 0) return -1;
    still = now == queued ? still + 1 : 0;
    queued = now;
  }
  return queued;
}

// The session thread's keep-alive comes while the send thread's long access log waits
// for room (the gateway reads nothing for a while). The keep-alive fails at once, and
// alone: the long write goes on once the gateway reads again, arrives whole and
// untouched, and the connection carries the next message.
TEST_F(TlsPair, ASecondWriterFailsAloneWhileALongWriteWaitsForRoom) {
  controlStallLimitMs = kControlStallLimitMs;
  std::string large(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  platform::Event stop(true, false);
  int longError = 0;
  std::future<int> longWrite = std::async(std::launch::async, [&] {
    return ChannelWrite(client, large.data(), static_cast<int>(large.size()), &longError, &stop);
  });
  EXPECT_GT(QueuedOnceStill(fds[1]), 0) << "the long write never filled the socket";
  ASSERT_EQ(longWrite.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the long write did not wait for room";

  const std::string second = "the second writer's message";
  int secondError = 0;
  const int secondResult = ReturnsWithinTime(
      [&] { return ChannelWrite(client, second.data(), static_cast<int>(second.size()), &secondError); });
  EXPECT_LE(secondResult, 0);
  EXPECT_EQ(secondError, SSL_ERROR_SYSCALL);
  EXPECT_FALSE(ChannelBroken(client)) << "the second writer broke the connection";

  // The gateway reads again: everything that arrives is the long message, then the next.
  const std::string next = "the next message";
  std::string received;
  std::thread gateway([&] {
    char chunk[16384];
    while (received.size() < large.size() + next.size()) {
      int n = SSL_read(server, chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
    }
  });
  const bool longEnded = longWrite.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!longEnded) stop.Set();
  const int longResult = longWrite.get();
  int nextError = 0;
  const int nextResult =
      longEnded ? ChannelWrite(client, next.data(), static_cast<int>(next.size()), &nextError, &stop) : 0;
  if (nextResult <= 0) ::shutdown(fds[0], SHUT_RDWR);
  gateway.join();
  EXPECT_TRUE(longEnded) << "the long write never went on";
  EXPECT_EQ(longResult, static_cast<int>(large.size())) << "TLS error " << longError;
  EXPECT_EQ(nextResult, static_cast<int>(next.size())) << "TLS error " << nextError;
  EXPECT_EQ(received.size(), large.size() + next.size());
  EXPECT_TRUE(received == large + next) << "the gateway got other bytes than the two messages";
}

// The TLS records of gathered writes, counted as they wait on the gateway's side.
int RecordsWaiting(int fd) {
  std::vector<unsigned char> bytes(1 << 20);
  ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  int records = 0;
  for (ssize_t at = 0; n > 0 && at + 5 <= n; ++records)
    at += 5 + (bytes[static_cast<size_t>(at) + 3] << 8 | bytes[static_cast<size_t>(at) + 4]);
  return records;
}

TEST_F(TlsPair, GatheredWritesGoOutWithTheFlushEachInARecordOfItsOwn) {
  ASSERT_TRUE(ChannelGatherWrites(client, 64 * 1024));
  const std::vector<std::string> messages = {"first message", std::string(1400, 'b'), "third"};
  int error = 0;
  for (const std::string& m : messages)
    ASSERT_EQ(ChannelWrite(client, m.data(), static_cast<int>(m.size()), &error), static_cast<int>(m.size()));
  char probe;
  EXPECT_LT(::recv(fds[1], &probe, 1, MSG_PEEK | MSG_DONTWAIT), 0) << "a write went out before the flush";
  EXPECT_EQ(ChannelFlush(client, &error), 1);
  EXPECT_EQ(RecordsWaiting(fds[1]), 3);
  std::string received;
  while (received.size() < 1418) {
    char buffer[2048];
    int n = SSL_read(server, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, messages[0] + messages[1] + messages[2]);
  // Nothing gathered: a flush has nothing to do.
  EXPECT_EQ(ChannelFlush(client, &error), 1);
}

TEST_F(TlsPair, GatheredWritesToASlowGatewayWaitForRoomAndArriveWholeAndInOrder) {
  controlStallLimitMs = kControlStallLimitMs;
  ASSERT_TRUE(ChannelGatherWrites(client, 64 * 1024));
  // Far more than both ends' socket buffers: the gathering buffer fills and flushes
  // into a full socket again and again.
  std::string sent;
  for (int i = 0; sent.size() < 6u * 1024 * 1024; ++i) sent += std::string(1500, static_cast<char>('a' + i % 26));
  std::string received;
  std::thread gateway([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buffer[16384];
    while (received.size() < sent.size()) {
      int n = SSL_read(server, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  int error = 0;
  int result = ReturnsWithinTime([&] {
    for (size_t at = 0; at < sent.size(); at += 1500)
      if (ChannelWrite(client, sent.data() + at, 1500, &error) != 1500) return -1;
    return ChannelFlush(client, &error);
  });
  gateway.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

TEST_F(TlsPair, AFlushToAGatewayThatHasGoneFails) {
  ASSERT_TRUE(ChannelGatherWrites(client, 64 * 1024));
  int error = 0;
  ASSERT_EQ(ChannelWrite(client, "gone", 4, &error), 4);
  ::shutdown(fds[1], SHUT_RDWR);
  EXPECT_LE(ReturnsWithinTime([&] { return ChannelFlush(client, &error); }), 0);
  EXPECT_EQ(error, SSL_ERROR_SYSCALL);
}

// The gateway's close_notify is never waited for, neither from a gateway that reads
// but never answers nor from one that has stopped reading altogether; a second call
// sends nothing more.
TEST_F(TlsPair, CloseNotifyGoesOutOnceAndNeverWaits) {
  EXPECT_EQ(ReturnsWithinTime([this] { return ChannelShutdown(client); }), 1);
  EXPECT_EQ(ReturnsWithinTime([this] { return ChannelShutdown(client); }), 1);
  char byte = 0;
  EXPECT_EQ(SSL_read(server, &byte, 1), 0);
  EXPECT_EQ(SSL_get_error(server, 0), SSL_ERROR_ZERO_RETURN);
  char rest[64];
  EXPECT_LT(::recv(fds[1], rest, sizeof rest, MSG_DONTWAIT), 0) << "more than one close_notify";
}

// Messages written one after the other from the same buffer, as the data tunnel writes
// its packets: the one that gives up waiting for room leaves its record half sent. The
// next must not complete that record from its own bytes; the gateway, draining at last,
// finds whole messages only, and never a byte of what came after.
TEST_F(TlsPair, AWriteThatGaveUpBreaksTheConnectionAndTheGatewayNeverSeesATornStream) {
  std::vector<char> buffer(2000);
  const size_t first = 1400;
  std::fill(buffer.begin(), buffer.end(), 'a');
  int error = 0;
  int written = 0;
  const int gaveUp = ReturnsWithinTime([&] {
    for (;;) {
      int n = ChannelWrite(client, buffer.data(), static_cast<int>(first), &error);
      if (n <= 0) return n;
      ++written;
    }
  });
  ASSERT_LE(gaveUp, 0);
  ASSERT_GT(written, 0);
  EXPECT_EQ(error, SSL_ERROR_SYSCALL);
  EXPECT_TRUE(ChannelBroken(client));

  // The gateway reads again, until nothing more comes; meanwhile the next message,
  // longer, goes out from the same buffer.
  timeval patience{0, 500000};
  ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  std::string received;
  std::thread gateway([&] {
    char chunk[16384];
    for (int n; (n = SSL_read(server, chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<size_t>(n));
  });
  std::fill(buffer.begin(), buffer.end(), 'b');
  const int next = ChannelWrite(client, buffer.data(), static_cast<int>(buffer.size()), &error);
  const int nextError = error;
  const int flushed = ChannelFlush(client, &error);
  const int closed = ChannelShutdown(client);
  gateway.join();
  EXPECT_LE(next, 0);
  EXPECT_EQ(nextError, SSL_ERROR_SYSCALL);
  EXPECT_LE(flushed, 0);
  EXPECT_EQ(closed, 0) << "a close_notify after a half sent record";
  EXPECT_EQ(received.size() % first, 0u) << "a message arrived cut";
  EXPECT_GE(received.size() / first, static_cast<size_t>(written));
  EXPECT_EQ(received.find_first_not_of('a'), std::string::npos) << "bytes of the later message arrived";
}

TEST_F(TlsPair, CloseNotifyToAGatewayThatStoppedReadingDoesNotWaitForRoom) {
  const std::vector<char> data(8 * 1024 * 1024, 'x');
  int error = 0;
  // Fills both ends' buffers, then gives up at the stall limit.
  EXPECT_LE(ReturnsWithinTime([&] {
              return ChannelWrite(client, data.data(), static_cast<int>(data.size()), &error);
            }),
            0);
  controlStallLimitMs = kControlStallLimitMs;
  EXPECT_EQ(ReturnsWithinTime([this] { return ChannelShutdown(client); }), 0);
  EXPECT_EQ(ReturnsWithinTime([this] { return ChannelShutdown(client); }), 0);
}

}  // namespace
