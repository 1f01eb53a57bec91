#include "service/channel/channel_message.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

void PutBigEndian(std::string* out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

std::uint32_t GetBigEndian(std::string_view in, std::size_t offset, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | static_cast<unsigned char>(in[offset + i]);
  }
  return value;
}

bool IsKnownKind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(MessageKind::kWake) &&
         kind <= static_cast<std::uint8_t>(MessageKind::kProxyLogin);
}

void PutJob(std::string* out, const GUID& job) {
  PutBigEndian(out, job.Data1, 4);
  PutBigEndian(out, job.Data2, 2);
  PutBigEndian(out, job.Data3, 2);
  out->append(reinterpret_cast<const char*>(job.Data4), 8);
}

GUID GetJob(std::string_view payload) {
  GUID job;
  job.Data1 = GetBigEndian(payload, 0, 4);
  job.Data2 = static_cast<std::uint16_t>(GetBigEndian(payload, 4, 2));
  job.Data3 = static_cast<std::uint16_t>(GetBigEndian(payload, 6, 2));
  for (int i = 0; i < 8; ++i) job.Data4[i] = static_cast<std::uint8_t>(payload[8 + i]);
  return job;
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string ParseProxyLogin(std::string_view payload, ChannelMessage* message) {
  if (payload.size() <= kProxyLoginFixedBytes) return "proxy login without a variable";
  const std::size_t name_bytes = static_cast<unsigned char>(payload[16]);
  if (name_bytes == 0 || name_bytes > kMaxProxyVariableBytes) {
    return "proxy login with a variable name of " + std::to_string(name_bytes) + " bytes";
  }
  if (payload.size() <= kProxyLoginFixedBytes + name_bytes) return "proxy login without a value";
  const std::string_view name = payload.substr(kProxyLoginFixedBytes, name_bytes);
  const std::string_view value = payload.substr(kProxyLoginFixedBytes + name_bytes);
  if (HasNul(name) || HasNul(value)) return "proxy login with a NUL";
  if (value.size() > kMaxProxyValueBytes) return "proxy login with a value too long";
  message->job = GetJob(payload);
  message->proxy_variable.assign(name);
  message->proxy_value = SecretText(value);
  return {};
}

// Checks a header; empty when it is sound.
std::string HeaderFault(std::string_view header) {
  const auto version = static_cast<std::uint8_t>(header[0]);
  if (version != kChannelVersion) return "unsupported version " + std::to_string(version);
  const auto kind = static_cast<std::uint8_t>(header[1]);
  if (!IsKnownKind(kind)) return "unknown message kind " + std::to_string(kind);
  if (header[2] != 0 || header[3] != 0) return "reserved header bytes not zero";
  const std::uint32_t length = GetBigEndian(header, 4, 4);
  if (length > kMaxPayloadBytes) return "payload of " + std::to_string(length) + " bytes";
  return {};
}

// Reads the payload of a message of `kind`; empty when it is sound.
std::string ParsePayload(MessageKind kind, std::string_view payload, ChannelMessage* message) {
  message->kind = kind;
  if (kind == MessageKind::kProxyLogin) return ParseProxyLogin(payload, message);
  if (kind != MessageKind::kCredentials) {
    return payload.empty() ? std::string() : "payload on a message that takes none";
  }
  if (payload.size() <= kCredentialsFixedBytes) return "credentials without a URL";
  const std::string_view url = payload.substr(kCredentialsFixedBytes);
  if (HasNul(url)) return "credentials with a NUL in the URL";
  if (url.size() > kMaxRemoteUrlBytes) return "credentials with a URL too long";
  message->job = GetJob(payload);
  message->file_index = GetBigEndian(payload, 16, 4);
  message->url = SecretText(url);
  return {};
}

std::string Frame(MessageKind kind, std::string_view payload) {
  std::string bytes;
  bytes.reserve(kMessageHeaderBytes + payload.size());
  bytes.push_back(static_cast<char>(kChannelVersion));
  bytes.push_back(static_cast<char>(kind));
  PutBigEndian(&bytes, 0, 2);
  PutBigEndian(&bytes, payload.size(), 4);
  bytes += payload;
  return bytes;
}

}  // namespace

std::string EncodeMessage(MessageKind kind) { return Frame(kind, {}); }

bool CanCarryCredentials(std::string_view url) {
  return !url.empty() && url.size() <= kMaxRemoteUrlBytes &&
         url.find('\0') == std::string_view::npos;
}

std::string EncodeCredentials(const GUID& job, std::uint32_t file_index, std::string_view url) {
  std::string payload;
  payload.reserve(kCredentialsFixedBytes + url.size());
  PutJob(&payload, job);
  PutBigEndian(&payload, file_index, 4);
  payload += url;
  std::string message = Frame(MessageKind::kCredentials, payload);
  WipeString(&payload);
  return message;
}

bool CanCarryProxyLogin(std::string_view variable, std::string_view value) {
  return !variable.empty() && variable.size() <= kMaxProxyVariableBytes && !HasNul(variable) &&
         !value.empty() && value.size() <= kMaxProxyValueBytes && !HasNul(value);
}

std::string EncodeProxyLogin(const GUID& job, std::string_view variable, std::string_view value) {
  std::string payload;
  payload.reserve(kProxyLoginFixedBytes + variable.size() + value.size());
  PutJob(&payload, job);
  PutBigEndian(&payload, variable.size(), 1);
  payload += variable;
  payload += value;
  std::string message = Frame(MessageKind::kProxyLogin, payload);
  WipeString(&payload);
  return message;
}

ChannelReader::~ChannelReader() { WipeString(&buffer_); }

void ChannelReader::Append(std::string_view bytes) {
  if (!fault_.empty()) return;
  if (buffer_.size() + bytes.size() > buffer_.capacity()) {
    // Grown by hand: a string that grows frees its old buffer with the bytes still in it.
    std::string grown;
    grown.reserve(std::max(buffer_.size() + bytes.size(), 2 * buffer_.capacity()));
    grown = buffer_;
    WipeString(&buffer_);
    buffer_.swap(grown);
  }
  buffer_.append(bytes);
}

void ChannelReader::Consume(std::size_t bytes) {
  bytes = std::min(bytes, buffer_.size());
  const std::size_t rest = buffer_.size() - bytes;
  // Moved down by hand, and the old tail overwritten while it is still inside the string: no
  // byte of a message stays behind the new end.
  std::memmove(buffer_.data(), buffer_.data() + bytes, rest);
  WipeBytes(buffer_.data() + rest, bytes);
  buffer_.resize(rest);
}

ChannelReader::Status ChannelReader::Next(ChannelMessage* message, std::string* fault) {
  *message = ChannelMessage();
  fault->clear();
  if (fault_.empty() && buffer_.size() >= kMessageHeaderBytes) {
    fault_ = HeaderFault(std::string_view(buffer_).substr(0, kMessageHeaderBytes));
    if (fault_.empty()) {
      const std::size_t length = GetBigEndian(buffer_, 4, 4);
      if (buffer_.size() < kMessageHeaderBytes + length) return Status::kNeedMore;
      const auto kind = static_cast<MessageKind>(buffer_[1]);
      fault_ = ParsePayload(kind, std::string_view(buffer_).substr(kMessageHeaderBytes, length),
                            message);
      if (fault_.empty()) {
        Consume(kMessageHeaderBytes + length);
        return Status::kMessage;
      }
      *message = ChannelMessage();
    }
  }
  if (fault_.empty()) return Status::kNeedMore;
  // Nothing after a fault can be trusted to start a message.
  Consume(buffer_.size());
  *fault = fault_;
  return Status::kMalformed;
}

bool ChannelReader::Finish(std::string* fault) {
  fault->clear();
  if (fault_.empty() && !buffer_.empty()) {
    fault_ = "connection ended inside a message (" + std::to_string(buffer_.size()) + " bytes)";
    Consume(buffer_.size());
  }
  *fault = fault_;
  return fault_.empty();
}
