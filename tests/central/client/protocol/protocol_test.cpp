// The message records' JSON: what is written, what reads back, and the error
// texts of what does not read.
#include <gtest/gtest.h>

#include "central/client/protocol/header.h"
#include "central/client/protocol/response.h"

namespace central::client::protocol {
namespace {

// Checks the message JSON in both directions, by exact text. Written turns a record into a string
// through Write, MakeRequest fills the usual request fields, and the write tests compare the whole
// result, closing newline included. The read tests parse literal inputs and compare fields where
// the input is good, and the status or its message where it is not. Several start from a record
// with stale contents, because a read must replace what was there. One test joins the halves by
// reading back what Write produced.
std::string Written(const auto& record) {
  std::string out;
  Write(record, out);
  return out;
}

// The protocol comes from kProtocol while the expected texts spell out RPC/1.0, so a changed
// constant fails the write tests.
Request MakeRequest(std::string method, std::vector<std::string> params, uint64_t id) {
  Request r;
  r.Protocol = std::string(kProtocol);
  r.Method = std::move(method);
  r.Params = std::move(params);
  r.ID = id;
  return r;
}

TEST(WriteTest, RequestsAndNotifications) {
  struct Case {
    Request in;
    std::string want;
  } cases[] = {
      {MakeRequest("Service.method", {"first", "second"}, 1),
       "{\"protocol\":\"RPC/"
       "1.0\",\"method\":\"Service.method\",\"params\":[\"first\",\"second\"],\"id\":1}\n"},
      // Empty list: no "params"; id 0: no "id".
      {MakeRequest("S.m", {}, 0), "{\"protocol\":\"RPC/1.0\",\"method\":\"S.m\"}\n"},
      {MakeRequest("S.m", {""}, 18446744073709551615u),
       "{\"protocol\":\"RPC/"
       "1.0\",\"method\":\"S.m\",\"params\":[\"\"],\"id\":18446744073709551615}\n"},
      // An empty protocol is still written.
      {Request{}, "{\"protocol\":\"\",\"method\":\"\"}\n"},
      {MakeRequest("a<b>&c", {"\xe2\x80\xa8\xe2\x80\xa9", "bad\xff", "q\"\\\n\r\t\x01"}, 2),
       "{\"protocol\":\"RPC/1.0\",\"method\":\"a\\u003cb\\u003e\\u0026c\",\"params\":"
       "[\"\\u2028\\u2029\",\"bad\\ufffd\",\"q\\\"\\\\\\n\\r\\t\\u0001\"],\"id\":2}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.in), c.want);

  Notification n;
  n.Protocol = "RPC/1.0";
  n.Method = "NoAuthProbeService.denyNoauthProbe";
  EXPECT_EQ(Written(n),
            "{\"protocol\":\"RPC/1.0\",\"method\":\"NoAuthProbeService.denyNoauthProbe\"}\n");
  // The same record again, now with a parameter: the member appears as soon as the list is not
  // empty.
  n.Params = {"x"};
  EXPECT_EQ(Written(n),
            "{\"protocol\":\"RPC/"
            "1.0\",\"method\":\"NoAuthProbeService.denyNoauthProbe\",\"params\":[\"x\"]}\n");
}

// A response writes its id even when it is 0, unlike a request. Result and an error's Data hold
// JSON text that goes in as it stands, so {"count":2} comes out as an object and not as a quoted
// string.
TEST(WriteTest, Responses) {
  Response r;
  r.Protocol = "RPC/1.0";
  EXPECT_EQ(Written(r), "{\"protocol\":\"RPC/1.0\",\"id\":0}\n");
  r.ID = 1;
  r.Result = "{\"count\":2}";
  EXPECT_EQ(Written(r), "{\"protocol\":\"RPC/1.0\",\"id\":1,\"result\":{\"count\":2}}\n");
  // Without the reset both members would be set, and the expected text holds only the error.
  r.Result.reset();
  r.Error = ProtocolError{kInternalError, "internal failure", std::nullopt};
  EXPECT_EQ(Written(r),
            "{\"protocol\":\"RPC/1.0\",\"id\":1,\"error\":{\"code\":-32603,\"message\":\"internal "
            "failure\",\"data\":null}}\n");
  // In an error an absent message or data is written as null, not left out. The next check shows
  // that an empty message stays an empty string, so the two remain distinct.
  EXPECT_EQ(Written(ProtocolError{7, std::nullopt, std::nullopt}),
            "{\"code\":7,\"message\":null,\"data\":null}\n");
  EXPECT_EQ(Written(ProtocolError{7, "", "[1]"}), "{\"code\":7,\"message\":\"\",\"data\":[1]}\n");
}

TEST(ReadNotificationTest, Shapes) {
  struct Case {
    std::string in;
    std::string protocol, method;
    std::vector<std::string> params;
  } cases[] = {
      {R"({"protocol":"RPC/1.0","method":"S.m","params":["a","b"]})", "RPC/1.0", "S.m", {"a", "b"}},
      {" {\"method\":\"S.m\"}\n ", "", "S.m", {}},
      {R"({"method":"S.m","params":null,"protocol":null})", "", "S.m", {}},
      {R"({"Method":"upper","PARAMS":["x"],"ProtoCol":"p"})", "p", "upper", {"x"}},
      // Each name is matched on its own; a later member overwrites.
      {R"({"method":"exact","Method":"folded"})", "", "folded", {}},
      {R"({"Method":"folded","method":"exact"})", "", "exact", {}},
      {R"({"method":"m","other":{"deep":[1,2,{"x":null}]},"id":"ignored"})", "", "m", {}},
      {R"({"method":"\u00e9\ud83d\ude00\n\/","params":["\u003c",""]})",
       "",
       "\xc3\xa9\xf0\x9f\x98\x80\n/",
       {"<", ""}},
      {R"({"method":"lone \ud800 high"})", "", "lone \xef\xbf\xbd high", {}},
      {R"({"params":[]})", "", "", {}},
  };
  for (const auto& c : cases) {
    Notification n;
    n.Params = {"stale"};  // reading starts from an empty record
    auto st = ReadNotification(c.in, n);
    // The streamed st.error() is evaluated only if the assertion fails, so it is not called on a
    // success.
    ASSERT_TRUE(st) << c.in << ": " << st.error().message();
    EXPECT_EQ(n.Protocol, c.protocol) << c.in;
    EXPECT_EQ(n.Method, c.method) << c.in;
    EXPECT_EQ(n.Params, c.params) << c.in;
  }
}

// Values are not converted: a number, a boolean or a null inside params is refused. Members that
// are otherwise ignored must still be valid JSON, as the cases with 01, [1,] and tru under "x"
// show.
TEST(ReadNotificationTest, Unreadable) {
  const std::string cases[] = {
      "",
      "   ",
      "[]",
      "\"text\"",
      R"({"method":1})",
      R"({"protocol":true,"method":"m"})",
      R"({"method":"m","params":"a"})",
      R"({"method":"m","params":[1]})",
      R"({"method":"m","params":["a",null]})",
      R"({"method":"m","params":{}})",
      R"({"method":"m"}{"method":"n"})",
      R"({"method":"m"} x)",
      R"({"method":"m",})",
      R"({"method":"m")",
      R"({"method":"bad escape \q"})",
      R"({"method":"raw control )"
      "\x01"
      R"("})",
      "{\"method\":\"bad utf8 \xff\"}",
      R"({"method":"m","x":01})",
      R"({"method":"m","x":[1,]})",
      R"({"method":"m","x":tru})",
  };
  for (const auto& in : cases) {
    Notification n;
    auto st = ReadNotification(in, n);
    EXPECT_FALSE(st) << in;
    // EXPECT_FALSE does not stop the test, so error() is reached only when there is one.
    if (!st) {
      EXPECT_FALSE(st.error().message().empty());
    }
  }
}

TEST(ReadNotificationTest, TheServersCompactFormReadsAsAnyOther) {
  // The form the server writes has a shorter road; every input in or near
  // it must read exactly as it does with a space after the brace, which
  // sends it down the general one.
  struct Case {
    std::string in;
    bool ok;
    std::string method;
    std::vector<std::string> params;
  } cases[] = {
      {R"({"protocol":"RPC/1.0","method":"S.m","params":["a","b"]})", true, "S.m", {"a", "b"}},
      {R"({"protocol":"RPC/1.0","method":"S.m"})"
       "\n",
       true,
       "S.m",
       {}},
      {R"({"protocol":"","method":"","params":[""]})", true, "", {""}},
      {R"({"protocol":"p","method":"m","params":[]})", true, "m", {}},
      {R"({"protocol":"p","method":"a\nb\u00e9","params":["\"q\""]})",
       true,
       "a\nb\xc3\xa9",
       {"\"q\""}},
      {"{\"protocol\":\"p\",\"method\":\"\xc3\xa9\"}", true, "\xc3\xa9", {}},
      {R"({"protocol":"p","method":"a","method":"b"})", true, "b", {}},
      {R"({"protocol":"p","method":"m","params":["a"],"method":"z"})", true, "z", {"a"}},
      {R"({"protocol":"p","method":"m","params":["a"],"params":null})", true, "m", {}},
      {R"({"protocol":"p","method":"m","params":["a"]} x)", false, "", {}},
      {R"({"protocol":"p","method":"m","params":["a"]}})", false, "", {}},
      {R"({"protocol":"p","method":"m","params":["a",]})", false, "", {}},
      {R"({"protocol":"p","method":"m","params":["a",1]})", false, "", {}},
      {R"({"protocol":"p","method":"m","params":["a")", false, "", {}},
      {R"({"protocol":"p","method":"m")", false, "", {}},
      {"{\"protocol\":\"p\",\"method\":\"bad \xff\"}", false, "", {}},
      {"{\"protocol\":\"p\",\"method\":\"m\",\"params\":[\"\x01\"]}", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Only the first record starts out stale, so the comparison also shows that the short road
    // clears old parameters.
    Notification fast, general;
    fast.Params = {"stale"};
    const auto st = ReadNotification(c.in, fast);
    // Puts a space after the opening brace: {"protocol" becomes { "protocol". It drops the first
    // character unseen, so an input added to the table must begin with a brace.
    const auto general_st = ReadNotification("{ " + c.in.substr(1), general);
    ASSERT_EQ(static_cast<bool>(st), c.ok);
    ASSERT_EQ(static_cast<bool>(general_st), c.ok);
    if (!c.ok) continue;
    // The literal expectations catch a mistake that both roads share, and the comparisons below
    // catch one that only a single road makes.
    EXPECT_EQ(fast.Method, c.method);
    EXPECT_EQ(fast.Params, c.params);
    EXPECT_EQ(fast.Protocol, general.Protocol);
    EXPECT_EQ(fast.Method, general.Method);
    EXPECT_EQ(fast.Params, general.Params);
  }
}

// The byte under test is moved through the string, with 0 to 40 plain bytes before it and up to 24
// after it.
TEST(ReadNotificationTest, LongStringsSeeEveryByte) {
  // The scanner passes over plain text many bytes at a time: a byte that
  // needs a second look is found wherever it lies in such a run.
  const std::string text = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (size_t at = 0; at <= 40; ++at) {
    const std::string before = text.substr(0, at), after = text.substr(at, 24);
    const auto read = [&](const std::string& middle) {
      Notification n;
      auto st = ReadNotification("{\"method\":\"" + before + middle + after + "\"}", n);
      return st ? n.Method : "error: " + st.error().message();
    };
    // The opening {"method":" is 11 bytes long, so with 5 plain bytes before it the odd byte lies
    // at offset 16, counted from zero.
    const std::string offset = " (offset " + std::to_string(11 + at) + ")";
    EXPECT_EQ(read("\\n"), before + "\n" + after) << at;
    EXPECT_EQ(read("\xc3\xa9"), before + "\xc3\xa9" + after) << at;
    // 0x7f is no control character to JSON and passes unchanged, while 0x1f, the last of those
    // that must be escaped, is refused.
    EXPECT_EQ(read("\x7f"), before + "\x7f" + after) << at;
    EXPECT_EQ(read("\x1f"), "error: invalid character '\\x1f' in string literal" + offset) << at;
    // The offset is that of the lead byte 0xc3, not of the parenthesis that fails to continue it.
    EXPECT_EQ(read("\xc3("), "error: invalid UTF-8 in string literal" + offset) << at;
    // A bare quote ends the string early, and the letter after it is then out of place. That
    // letter changes with the position, so only the start of the message is compared.
    EXPECT_EQ(read("\"").rfind("error: invalid character ", 0), 0u) << at;
  }
}

TEST(ReadNotificationTest, ErrorTexts) {
  Notification n;
  EXPECT_EQ(ReadNotification("", n).error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ReadNotification("{} x", n).error().message(),
            "invalid character 'x' after top-level value (offset 3)");
  // The offset points at the value, not at its name: the 5 is the eleventh byte, offset 10.
  EXPECT_EQ(ReadNotification(R"({"method":5})", n).error().message(),
            "cannot read number into \"method\": expected a string (offset 10)");
}

// 200,000 open arrays under an ignored member would exhaust the stack of a reader that calls
// itself once per level.
TEST(ReadNotificationTest, DeepNestingIsNoCrash) {
  std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  Notification n;
  EXPECT_TRUE(ReadNotification(deep, n));
  // Takes off the final brace, so the reader gets through all the nesting before it meets the
  // error.
  deep.pop_back();
  EXPECT_FALSE(ReadNotification(deep, n));
}

// A null id reads as 0, and a null result, error or data reads as absent. Error codes cover the
// signed 64-bit range down to INT64_MIN, ids the unsigned one up to 2^64 - 1.
TEST(ReadResponseTest, Shapes) {
  struct Case {
    std::string in;
    uint64_t id;
    std::optional<std::string> result;
    std::optional<ProtocolError> error;
  } cases[] = {
      {R"({"protocol":"RPC/1.0","id":1,"result":{"count":2}})", 1, "{\"count\":2}", std::nullopt},
      // The exact text of the result is kept, inner white space included.
      {R"({"id":18446744073709551615,"result":[ 1, "two" ,{"x" : null}] })", 18446744073709551615u,
       R"([ 1, "two" ,{"x" : null}])", std::nullopt},
      {R"({"id":0,"result":"s"})", 0, "\"s\"", std::nullopt},
      {R"({"id":3,"result":-1.5e3})", 3, "-1.5e3", std::nullopt},
      {R"({"id":3,"result":false})", 3, "false", std::nullopt},
      {R"({"id":null,"result":null,"error":null})", 0, std::nullopt, std::nullopt},
      {R"({"ID":4,"Error":{"Code":-32603,"Message":"internal failure","Data":{"a":1}}})", 4,
       std::nullopt, ProtocolError{-32603, "internal failure", "{\"a\":1}"}},
      {R"({"id":5,"error":{"code":-9223372036854775808}})", 5, std::nullopt,
       ProtocolError{INT64_MIN, std::nullopt, std::nullopt}},
      {R"({"id":5,"error":{"code":1,"message":"","data":null}})", 5, std::nullopt,
       ProtocolError{1, "", std::nullopt}},
      {R"({"method":"ignored","id":6})", 6, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Response r;
    r.Result = "stale";
    auto st = ReadResponse(c.in, r);
    ASSERT_TRUE(st) << c.in << ": " << st.error().message();
    EXPECT_EQ(r.ID, c.id) << c.in;
    EXPECT_EQ(r.Result, c.result) << c.in;
    // Must stop the case on a mismatch, since r.Error is dereferenced below whenever an error is
    // expected.
    ASSERT_EQ(r.Error.has_value(), c.error.has_value()) << c.in;
    if (c.error) {
      EXPECT_EQ(r.Error->Code, c.error->Code) << c.in;
      EXPECT_EQ(r.Error->Message, c.error->Message) << c.in;
      EXPECT_EQ(r.Error->Data, c.error->Data) << c.in;
    }
  }
}

// An id is plain digits: 1.0, 1e0 and -0 are refused although their values are whole.
// 18446744073709551616 is 2^64, one past the largest id, and 9223372036854775808 is 2^63, one past
// the largest code. A result is kept as text but must still be valid JSON.
TEST(ReadResponseTest, Unreadable) {
  const std::string cases[] = {
      R"({"id":1.0})",
      R"({"id":1e0})",
      R"({"id":-1})",
      R"({"id":-0})",
      R"({"id":"1"})",
      R"({"id":18446744073709551616})",
      R"({"id":true})",
      R"({"id":1,"error":"failed"})",
      R"({"id":1,"error":{"code":1.5}})",
      R"({"id":1,"error":{"code":9223372036854775808}})",
      R"({"id":1,"error":{"code":1,"message":2}})",
      R"({"id":1,"result":})",
      R"({"id":1,"result":{"a":}})",
      R"({"id":1}{"id":2})",
      "",
  };
  for (const auto& in : cases) {
    Response r;
    EXPECT_FALSE(ReadResponse(in, r)) << in;
  }
}

TEST(ReadTest, WrittenMessagesReadBack) {
  Request req = MakeRequest("a<b>\xe2\x80\xa8", {"x\"y", "\n", ""}, 77);
  Notification n;
  // A request is read as a notification here, and its id 77 is passed over as an unknown member.
  ASSERT_TRUE(ReadNotification(Written(req), n));
  EXPECT_EQ(n.Method, req.Method);
  EXPECT_EQ(n.Params, req.Params);

  Response res;
  res.Protocol = "RPC/1.0";
  res.ID = 9;
  // The message is text and gets escaped on the way out, while the data is JSON already and must
  // return unquoted as [true].
  res.Error = ProtocolError{kInternalError, "m<>", "[true]"};
  Response back;
  ASSERT_TRUE(ReadResponse(Written(res), back));
  EXPECT_EQ(back.ID, 9u);
  EXPECT_EQ(back.Error->Message, "m<>");
  EXPECT_EQ(back.Error->Data, "[true]");
}

// ReadText decodes one JSON string and CheckValue accepts one value of any kind. Both allow white
// space around it and refuse a second value behind it.
TEST(ReadTextTest, OnlyStrings) {
  std::string out;
  ASSERT_TRUE(ReadText(" \"a\\u0026b\" ", out));
  EXPECT_EQ(out, "a&b");
  EXPECT_EQ(ReadText("{\"count\":2}", out).error().message(), "cannot read object into a text");
  EXPECT_FALSE(ReadText("\"a\" \"b\"", out));
  EXPECT_TRUE(CheckValue(" [1, {}] "));
  EXPECT_FALSE(CheckValue("[1] 2"));
}

}  // namespace
}  // namespace central::client::protocol
