// Any payload: the readers return a value or an error, and whatever they
// read is written and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "central/client/protocol/header.h"
#include "central/client/protocol/response.h"

using namespace central::client::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Notification n;
  const bool read = static_cast<bool>(ReadNotification(in, n));
  // A space after the brace sends the input down the general reader, past
  // the shorter road of the server's compact form: both must agree.
  if (!in.empty() && in[0] == '{') {
    Notification general;
    const std::string spaced = "{ " + std::string(in.substr(1));
    if (static_cast<bool>(ReadNotification(spaced, general)) != read) std::abort();
    if (read && (general.Protocol != n.Protocol || general.Method != n.Method ||
                 general.Params != n.Params)) {
      std::abort();
    }
  }
  if (read) {
    std::string out;
    Write(n, out);
    Notification back;
    if (!ReadNotification(out, back) || back.Protocol != n.Protocol || back.Method != n.Method ||
        back.Params != n.Params) {
      std::abort();
    }
  }

  Response r;
  if (ReadResponse(in, r)) {
    std::string out;
    Write(r, out);
    Response back;
    if (!ReadResponse(out, back) || back.ID != r.ID || back.Protocol != r.Protocol ||
        back.Result != r.Result || back.Error.has_value() != r.Error.has_value()) {
      std::abort();
    }
    if (r.Error && (back.Error->Code != r.Error->Code || back.Error->Message != r.Error->Message ||
                    back.Error->Data != r.Error->Data)) {
      std::abort();
    }
    if (r.Result && !CheckValue(*r.Result)) std::abort();
  }

  std::string text;
  (void)ReadText(in, text);
  (void)CheckValue(in);
  return 0;
}
