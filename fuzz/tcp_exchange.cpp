// The TCP server's handling of one connection, driven from a byte buffer: the input is what the
// client sends (role byte, bulk header, probe bytes, upload data), handed over in chunks; the
// client then ends its sending side. A send is refused (as a reset) once the server has sent
// 1 MiB, which ends a download of any duration. Input: one byte giving the chunk size (1 to 64),
// then the client's bytes.
//
// The server echoes a probe's bytes one for one, and answers an upload with the count of the
// bytes that followed the header.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/tcp_socket.hpp"
#include "tcp/tcp_session.hpp"

namespace {

constexpr std::uint64_t kSendBudget = 1 << 20;

class BufferConn : public vt::TcpConn {
 public:
  BufferConn(const std::uint8_t* data, std::size_t size, std::size_t chunk) : data_(data), size_(size), chunk_(chunk) {}

  bool send_all(const std::uint8_t* data, std::uint64_t length) override { return take(data, length) >= 0; }
  std::int64_t send_some(const std::uint8_t* data, std::uint64_t length, int) override { return take(data, length); }
  std::int64_t recv(std::uint8_t* buffer, std::uint64_t capacity, int) override {
    if (closed_) return -1;
    const std::size_t n = std::min<std::uint64_t>({capacity, chunk_, size_ - at_});
    std::copy(data_ + at_, data_ + at_ + n, buffer);
    at_ += n;
    return static_cast<std::int64_t>(n);  // 0 once the client's bytes are used up
  }
  void set_nodelay(bool) override {}
  void shutdown_write() override {}
  void close() override { closed_ = true; }
  std::string last_error() const override { return ""; }

  const std::vector<std::uint8_t>& sent() const { return sent_; }
  bool refused() const { return refused_; }

 private:
  std::int64_t take(const std::uint8_t* data, std::uint64_t length) {
    if (closed_ || sent_total_ + length > kSendBudget) {
      refused_ = true;
      return -1;
    }
    sent_total_ += length;
    if (sent_.size() < 4096) sent_.insert(sent_.end(), data, data + std::min<std::uint64_t>(length, 4096));
    return static_cast<std::int64_t>(length);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  std::uint64_t sent_total_ = 0;
  std::vector<std::uint8_t> sent_;
  bool closed_ = false;
  bool refused_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;
  BufferConn conn(stream, length, chunk);
  const std::atomic<bool> stop{false};
  vt::serve_tcp_connection(conn, stop);

  const std::vector<std::uint8_t>& sent = conn.sent();
  if (stream[0] == vt::kTcpRoleProbe) {
    if (!std::equal(sent.begin(), sent.end(), stream + 1, stream + length)) std::abort();
  } else if (stream[0] == vt::kTcpRoleUpload && length >= vt::kTcpBulkHeaderBytes) {
    if (sent.size() != vt::kTcpUploadReplyBytes) std::abort();
    if (vt::read_u64_be(sent.data()) != length - vt::kTcpBulkHeaderBytes) std::abort();
  }
  return 0;
}
