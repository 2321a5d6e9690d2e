// The admission records' JSON: every field in order under its own key,
// HTML-safe, and the nested description escaped twice.
#include "central/api/module/module.h"

#include <gtest/gtest.h>

namespace central::api::module {
namespace {

TEST(ModuleJsonTest, FreshRecordWritesEveryFieldAndTheZeroTime) {
  EXPECT_EQ(
      ToJSON(NoAuthProbe{}),
      R"({"id":0,"description":"","tempProbeKey":"","createDate":"0001-01-01T00:00:00Z","apiKey":""})");
  EXPECT_EQ(
      ToJSON(NoAuthProbeDescription{}),
      R"({"host":{"name":"","os":"","paltform":"","platformFamily":"","platformVersion":"",)"
      R"("kernelVersion":"","hostID":""},"network":{"name":"","address":"","gateway":"","macAddress":""}})");
}

TEST(ModuleJsonTest, FieldsLandUnderTheirOwnKeysInOrder) {
  NoAuthProbeDescription d;
  d.Host = {"h1", "linux", "ubuntu", "debian", "16.04", "4.4.0", "uuid"};
  d.Network = {"eth0", "10.0.0.2/24|fe80::1/64", "10.0.0.1", "52:54:00:12:34:56"};
  EXPECT_EQ(ToJSON(d),
            R"({"host":{"name":"h1","os":"linux","paltform":"ubuntu","platformFamily":"debian",)"
            R"("platformVersion":"16.04","kernelVersion":"4.4.0","hostID":"uuid"},)"
            R"("network":{"name":"eth0","address":"10.0.0.2/24|fe80::1/64","gateway":"10.0.0.1",)"
            R"("macAddress":"52:54:00:12:34:56"}})");
}

TEST(ModuleJsonTest, NestedDescriptionIsEscapedTwiceAndHtmlSafe) {
  NoAuthProbeDescription d;
  d.Host.Name = "<a&b>\"\\\n\xff";
  const std::string inner = ToJSON(d);
  EXPECT_NE(inner.find(R"("name":"\u003ca\u0026b\u003e\"\\\n\ufffd")"), std::string::npos) << inner;

  NoAuthProbe p;
  p.ID = 18446744073709551615u;
  p.Description = R"({"k":"<v>"})";
  p.TempProbeKey = "t\u2028";
  p.CreateDate = commons::Time{1704164645, 500000000, 3600};
  p.APIKey = "key&";
  EXPECT_EQ(
      ToJSON(p),
      R"({"id":18446744073709551615,"description":"{\"k\":\"\u003cv\u003e\"}",)"
      R"("tempProbeKey":"t\u2028","createDate":"2024-01-02T04:04:05.5+01:00","apiKey":"key\u0026"})");
}

}  // namespace
}  // namespace central::api::module
