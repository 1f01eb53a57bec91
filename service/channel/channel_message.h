// The messages between clients and the service process on its socket, and their framing.
//
// Every message is an 8-byte header and a payload:
//   byte 0      version (kChannelVersion)
//   byte 1      kind (MessageKind)
//   bytes 2-3   zero
//   bytes 4-7   payload length, big-endian, at most kMaxPayloadBytes
// A wake-up has no payload. Credentials carry the job's id (16 bytes: Data1, Data2, Data3
// big-endian, then Data4), the file's index (4 bytes, big-endian) and the file's URL with
// its user part (UTF-8, the rest of the payload, no NUL). A proxy login carries the job's id,
// the length of the variable's name (1 byte, 1 to kMaxProxyVariableBytes), the name, and the
// variable's whole value with its login (the rest, no NUL). The service answers every
// message it took in with a `kReceived` of no payload, so a client knows that its message
// arrived; whether the service kept what it carried is the service's to decide and log.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/guid.h"
#include "service/names/remote_url.h"
#include "service/text/secret_text.h"

inline constexpr std::uint8_t kChannelVersion = 1;
inline constexpr std::size_t kMessageHeaderBytes = 8;
inline constexpr std::size_t kCredentialsFixedBytes = 16 + 4;
inline constexpr std::size_t kProxyLoginFixedBytes = 16 + 1;
inline constexpr std::size_t kMaxProxyVariableBytes = 16;
inline constexpr std::size_t kMaxProxyValueBytes = kMaxRemoteUrlBytes;
inline constexpr std::size_t kMaxPayloadBytes =
    std::max(kCredentialsFixedBytes + kMaxRemoteUrlBytes,
             kProxyLoginFixedBytes + kMaxProxyVariableBytes + kMaxProxyValueBytes);

enum class MessageKind : std::uint8_t {
  kWake = 1,         // client to service: look at the store now
  kCredentials = 2,  // client to service: the URL with its user part for one file of a job
  kReceived = 3,     // service to client: the message before has been taken in
  kProxyLogin = 4,   // client to service: a proxy variable with its login, for a job
};

struct ChannelMessage {
  MessageKind kind = MessageKind::kWake;
  // For kCredentials and kProxyLogin.
  GUID job = GUID_NULL;
  // For kCredentials only.
  std::uint32_t file_index = 0;
  SecretText url;  // never logged, never written anywhere
  // For kProxyLogin only.
  std::string proxy_variable;
  SecretText proxy_value;  // never logged, never written anywhere
};

// The bytes of a message without payload (a wake-up, an answer), header included.
std::string EncodeMessage(MessageKind kind);

// Whether `url` can travel in a credentials message: 1 to kMaxRemoteUrlBytes bytes, no NUL.
// ChannelReader refuses any other.
bool CanCarryCredentials(std::string_view url);

// The bytes of a credentials message; `url` must be one that CanCarryCredentials.
std::string EncodeCredentials(const GUID& job, std::uint32_t file_index, std::string_view url);

// Whether a proxy variable can travel in a proxy-login message: a name of 1 to
// kMaxProxyVariableBytes bytes, a value of 1 to kMaxProxyValueBytes, neither with a NUL.
bool CanCarryProxyLogin(std::string_view variable, std::string_view value);

// The bytes of a proxy-login message; the variable and value must be ones that
// CanCarryProxyLogin.
std::string EncodeProxyLogin(const GUID& job, std::string_view variable, std::string_view value);

// Takes the bytes of one direction of a connection as they arrive and gives the messages in
// them. Once it has found a fault it stays failed: the stream has lost its framing, and the
// connection is to be closed. The bytes it lets go of are overwritten first: messages carry
// secrets. Not thread-safe.
class ChannelReader {
 public:
  ChannelReader() = default;
  ~ChannelReader();
  ChannelReader(ChannelReader&& other) noexcept = default;
  ChannelReader& operator=(ChannelReader&& other) = delete;
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;

  enum class Status { kMessage, kNeedMore, kMalformed };

  // Appends bytes received. A header that announces more than kMaxPayloadBytes fails at
  // once, without waiting for its payload.
  void Append(std::string_view bytes);

  // The next whole message, if there is one; kMalformed with *fault saying what was wrong
  // (never quoting a payload). *message is cleared unless kMessage.
  Status Next(ChannelMessage* message, std::string* fault);

  // The peer has ended its side. False, with *fault, when it left a message unfinished (or
  // the stream had failed before).
  bool Finish(std::string* fault);

 private:
  // Drops the first `bytes` of the buffer, or all of it.
  void Consume(std::size_t bytes);

  std::string buffer_;
  std::string fault_;
};
