// The pairing sheet as data: the payload is the pairing's JSON, the code follows a reset, and the export writes
// exactly those bytes for the user alone, with its two status lines.

#include "ui/models/pairing_sheet_model.h"

#include "harbor/json.h"
#include "receiver_harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace murmelo::ui {
namespace {

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PairingSheetModel, PayloadCodeAndExport) {
    ReceiverHarness h;
    PairingSheetModel sheet(*h.receiver);
    EXPECT_FALSE(sheet.payload()) << "no pairing before start-up";
    EXPECT_FALSE(sheet.code());
    sheet.exportTo(h.dir / "nothing.json");
    EXPECT_TRUE(sheet.status().isEmpty()) << "without a pairing the export does nothing";
    EXPECT_FALSE(std::filesystem::exists(h.dir / "nothing.json"));

    h.receiver->start();
    auto payload = sheet.payload();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->toStdString(), harbor::encodeJSON(*h.receiver->pairing()).value());
    auto code = sheet.code();
    ASSERT_TRUE(code);
    EXPECT_GE(code->width, 21);
    EXPECT_EQ(code->dark.size(), static_cast<std::size_t>(code->width * code->width));

    // The export: the very bytes, 0600 whatever the umask.
    mode_t previous = ::umask(0);
    sheet.exportTo(h.dir / "Murmelo Pairing.json");
    ::umask(previous);
    EXPECT_EQ(sheet.status(), QStringLiteral("Saved. Move it to your device, then delete it."));
    EXPECT_EQ(readAll(h.dir / "Murmelo Pairing.json"), payload->toStdString());
    struct stat status {};
    ASSERT_EQ(::stat((h.dir / "Murmelo Pairing.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    sheet.exportTo(h.dir / "no such folder" / "Murmelo Pairing.json");
    EXPECT_EQ(sheet.status(), QStringLiteral("Couldn't save the file"));
    sheet.presented();
    EXPECT_TRUE(sheet.status().isEmpty()) << "each presentation starts without a status line";

    // A reset shows the new code at once.
    int changes = 0;
    QObject::connect(&sheet, &PairingSheetModel::changed, [&] { ++changes; });
    h.receiver->resetPairing();
    EXPECT_GT(changes, 0);
    EXPECT_NE(sheet.payload(), payload);
}

} // namespace
} // namespace murmelo::ui
