#include "service/channel/channel_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr GUID kJob = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// A header with every field given.
std::string Header(std::uint8_t version, std::uint8_t kind, std::uint32_t length,
                   std::uint16_t reserved = 0) {
  return {static_cast<char>(version),
          static_cast<char>(kind),
          static_cast<char>(reserved >> 8),
          static_cast<char>(reserved & 0xFF),
          static_cast<char>(length >> 24),
          static_cast<char>((length >> 16) & 0xFF),
          static_cast<char>((length >> 8) & 0xFF),
          static_cast<char>(length & 0xFF)};
}

std::string Credentials(std::string_view url) { return EncodeCredentials(kJob, 7, url); }

TEST(ChannelMessage, CredentialsKeepEveryByteOfJobFileAndUrl) {
  const std::string url = "https://user:p%40ss@example.org/file?x=1";
  const std::string bytes = Credentials(url);
  EXPECT_EQ(bytes.substr(0, 8), Header(1, 2, 20 + url.size()));
  EXPECT_EQ(bytes.substr(8, 4), std::string("\x01\x02\x03\x04", 4));
  ChannelReader reader;
  reader.Append(bytes);
  ChannelMessage message;
  std::string fault;
  ASSERT_EQ(reader.Next(&message, &fault), ChannelReader::Status::kMessage) << fault;
  EXPECT_EQ(message.kind, MessageKind::kCredentials);
  EXPECT_EQ(message.job, kJob);
  EXPECT_EQ(message.file_index, 7u);
  EXPECT_EQ(message.url.view(), url);
}

TEST(ChannelMessage, AProxyLoginKeepsEveryByteOfJobVariableAndValue) {
  const std::string value = "http://user:p%40ss@proxy.test:3128";
  const std::string bytes = EncodeProxyLogin(kJob, "https_proxy", value);
  EXPECT_EQ(bytes.substr(0, 8), Header(1, 4, 16 + 1 + 11 + value.size()));
  EXPECT_EQ(bytes.substr(24, 12), "\x0bhttps_proxy");
  ChannelReader reader;
  reader.Append(bytes);
  ChannelMessage message;
  std::string fault;
  ASSERT_EQ(reader.Next(&message, &fault), ChannelReader::Status::kMessage) << fault;
  EXPECT_EQ(message.kind, MessageKind::kProxyLogin);
  EXPECT_EQ(message.job, kJob);
  EXPECT_EQ(message.proxy_variable, "https_proxy");
  EXPECT_EQ(message.proxy_value.view(), value);
  EXPECT_TRUE(message.url.empty());
}

TEST(ChannelMessage, MessagesArriveWholeHoweverTheBytesAreCut) {
  const std::string stream = EncodeMessage(MessageKind::kWake) + Credentials("http://u:p@h/") +
                             EncodeProxyLogin(kJob, "http_proxy", "u:p@proxy:1") +
                             EncodeMessage(MessageKind::kReceived);
  ChannelReader reader;
  std::vector<MessageKind> kinds;
  for (char byte : stream) {
    reader.Append(std::string_view(&byte, 1));
    ChannelMessage message;
    std::string fault;
    ChannelReader::Status status;
    while ((status = reader.Next(&message, &fault)) == ChannelReader::Status::kMessage) {
      kinds.push_back(message.kind);
    }
    ASSERT_EQ(status, ChannelReader::Status::kNeedMore) << fault;
  }
  EXPECT_EQ(kinds, (std::vector<MessageKind>{MessageKind::kWake, MessageKind::kCredentials,
                                             MessageKind::kProxyLogin, MessageKind::kReceived}));
  std::string fault;
  EXPECT_TRUE(reader.Finish(&fault)) << fault;
}

TEST(ChannelMessage, ALongestUrlFitsAndOneByteMoreDoesNot) {
  for (std::size_t size : {kMaxRemoteUrlBytes, kMaxRemoteUrlBytes + 1}) {
    ChannelReader reader;
    reader.Append(Credentials(std::string(size, 'u')));
    ChannelMessage message;
    std::string fault;
    EXPECT_EQ(reader.Next(&message, &fault), size == kMaxRemoteUrlBytes
                                                 ? ChannelReader::Status::kMessage
                                                 : ChannelReader::Status::kMalformed)
        << size;
  }
}

TEST(ChannelMessage, MalformedInputFailsAndStaysFailed) {
  const struct {
    const char* what;
    std::string bytes;
    const char* fault;
  } cases[] = {
      {"version 0", Header(0, 1, 0), "unsupported version 0"},
      {"version 2", Header(2, 1, 0), "unsupported version 2"},
      {"unknown kind", Header(1, 9, 0), "unknown message kind 9"},
      {"kind 0", Header(1, 0, 0), "unknown message kind 0"},
      {"reserved bytes", Header(1, 1, 0, 0x0100), "reserved header bytes not zero"},
      // Fails on the header alone: the reader does not wait for (or keep) a huge payload.
      {"oversized", Header(1, 2, kMaxPayloadBytes + 1), "payload of"},
      {"largest length", Header(1, 2, 0xFFFFFFFF), "payload of 4294967295 bytes"},
      {"payload on a wake-up", Header(1, 1, 1) + "x", "payload on a message that takes none"},
      {"credentials without URL", Header(1, 2, 20) + std::string(20, '\0'),
       "credentials without a URL"},
      {"credentials too short", Header(1, 2, 3) + "abc", "credentials without a URL"},
      {"NUL in URL", Credentials(std::string("http://u:p@h/\0x", 15)), "NUL in the URL"},
      {"proxy login without variable", Header(1, 4, 17) + std::string(17, '\0'),
       "proxy login without a variable"},
      {"proxy variable of 0 bytes", Header(1, 4, 19) + std::string(16, 'j') + '\0' + "xy",
       "variable name of 0 bytes"},
      {"proxy variable of 17 bytes",
       Header(1, 4, 40) + std::string(16, 'j') + '\x11' + std::string(23, 'v'),
       "variable name of 17 bytes"},
      {"proxy login without value", Header(1, 4, 27) + std::string(16, 'j') + '\x0a' + "http_proxy",
       "proxy login without a value"},
      {"NUL in proxy value", EncodeProxyLogin(kJob, "http_proxy", std::string("u:p@proxy\0x", 11)),
       "with a NUL"},
      {"proxy value too long",
       EncodeProxyLogin(kJob, "http_proxy", std::string(kMaxProxyValueBytes + 1, 'v')),
       "value too long"},
  };
  for (const auto& malformed : cases) {
    SCOPED_TRACE(malformed.what);
    ChannelReader reader;
    reader.Append(EncodeMessage(MessageKind::kWake) + malformed.bytes);
    ChannelMessage message;
    std::string fault;
    ASSERT_EQ(reader.Next(&message, &fault), ChannelReader::Status::kMessage);
    ASSERT_EQ(reader.Next(&message, &fault), ChannelReader::Status::kMalformed);
    EXPECT_NE(fault.find(malformed.fault), std::string::npos) << fault;
    EXPECT_TRUE(message.url.empty());
    EXPECT_TRUE(message.proxy_value.empty());
    // A good message after a bad one is not believed: the framing is lost.
    reader.Append(EncodeMessage(MessageKind::kWake));
    EXPECT_EQ(reader.Next(&message, &fault), ChannelReader::Status::kMalformed);
    EXPECT_FALSE(reader.Finish(&fault));
  }
}

TEST(ChannelMessage, AStreamEndingInsideAMessageIsTruncated) {
  const std::string whole = Credentials("http://u:p@h/");
  for (std::size_t cut : {std::size_t{1}, kMessageHeaderBytes, whole.size() - 1}) {
    ChannelReader reader;
    reader.Append(std::string_view(whole).substr(0, cut));
    ChannelMessage message;
    std::string fault;
    EXPECT_EQ(reader.Next(&message, &fault), ChannelReader::Status::kNeedMore);
    EXPECT_FALSE(reader.Finish(&fault)) << cut;
    EXPECT_NE(fault.find("ended inside a message"), std::string::npos) << fault;
  }
}

TEST(ChannelMessage, FaultsNeverQuoteThePayload) {
  ChannelReader reader;
  reader.Append(Credentials(std::string("http://user:secret@h/\0", 22)));
  ChannelMessage message;
  std::string fault;
  ASSERT_EQ(reader.Next(&message, &fault), ChannelReader::Status::kMalformed);
  EXPECT_EQ(fault.find("secret"), std::string::npos) << fault;
}

}  // namespace
