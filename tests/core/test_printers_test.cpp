// A failed check shows Qt strings and JSON values as their text (tests/support/printers.h), never as
// the bytes of the object.
#include "core/json.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

using ::testing::PrintToString;

TEST(TestPrinters, QtStringsAndJsonValuesPrintAsText) {
  EXPECT_EQ(PrintToString(QString("use \"this\"")), R"("use \"this\"")");
  EXPECT_EQ(PrintToString(QString()), R"("")");
  EXPECT_EQ(PrintToString(QByteArray("a\nb")), R"("a\nb")");
  EXPECT_EQ(PrintToString(QStringList{"one", "two"}), R"({ "one", "two" })");
  EXPECT_EQ(PrintToString(QChar(u'u')), R"("u" (U+0075))");
  // Kept in its order, as the stored files are written.
  EXPECT_EQ(PrintToString(vesk::json::Json{{"z", 1}, {"a", {true, nullptr}}}), R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(PrintToString(nlohmann::json("text")), R"("text")");
  EXPECT_EQ(PrintToString(QJsonObject{{"k", "v"}}), R"({"k":"v"})");
  EXPECT_EQ(PrintToString(QJsonValue(2.5)), "2.5");
  EXPECT_EQ(PrintToString(QJsonArray{1, "x"}), R"([1,"x"])");
  // Text beyond ASCII keeps its bytes escaped and is shown as text as well.
  EXPECT_NE(PrintToString(QString::fromUtf8("naïve")).find("naïve"), std::string::npos);
}

}  // namespace
