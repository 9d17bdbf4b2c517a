/*
 * Tests how LinuxHostNames and its helpers derive names, touching the real system in one test
 * only. machineInfoValue gets machine-info text and must read a key the way a shell assignment
 * would. LinuxHostNames is built over a machine-info path in a temporary directory, a lambda
 * returning the fixture's hostName, and a connection named "no-bus" that never connects.
 * isLocalHostLabel is checked at the byte-length and character limits of a single label.
 */
#include "platform/linux/linux_host_names.h"

#include "testsupport/temp_dir.h"

#include <QDBusConnection>
#include <QFile>
#include <gtest/gtest.h>

namespace murmelo::linux_platform {
namespace {

struct ValueCase {
    const char* name;
    const char* content;
    // nullopt means the key must be reported absent, which differs from the empty string the
    // emptyValue case expects.
    std::optional<const char*> expected;
};

class MachineInfoValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(MachineInfoValue, ReadsWhatTheShellWould) {
    const ValueCase& c = GetParam();
    std::optional<QString> value = machineInfoValue(c.content, "PRETTY_HOSTNAME");
    ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.content;
    if (value) {
        EXPECT_EQ(value->toStdString(), *c.expected);
    }
}

// The cases follow the shell. Single quotes keep backslashes; in double quotes an escaped quote,
// dollar or backslash loses its backslash, but an escaped n stays two characters. An unquoted
// backslash escapes one character, and trailing blanks are dropped. Lines starting with # or ; are
// skipped, and the last assignment wins. A backslash-newline joins lines, adjacent quoted parts
// concatenate, and an unclosed quote or a bare key gives no value. The last lambda names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineInfoValue,
    ::testing::Values(ValueCase{"plain", "PRETTY_HOSTNAME=Workbench\n", "Workbench"},
                      ValueCase{"doubleQuotedWithApostrophe", "PRETTY_HOSTNAME=\"Anna's Laptop\"\n", "Anna's Laptop"},
                      ValueCase{"singleQuotedKeepsBackslash", "PRETTY_HOSTNAME='a\\b \"c\"'\n", "a\\b \"c\""},
                      ValueCase{"escapesInDoubleQuotes", "PRETTY_HOSTNAME=\"say \\\"hi\\\" \\$HOME \\\\ \\n\"",
                                "say \"hi\" $HOME \\ \\n"},
                      ValueCase{"unquotedEscapeAndInnerBlank", "PRETTY_HOSTNAME=Big\\ Box  two  \n", "Big Box  two"},
                      ValueCase{"blanksAroundKeyAndValue", "  PRETTY_HOSTNAME = \t Den  \n", "Den"},
                      ValueCase{"utf8", "PRETTY_HOSTNAME=\"Jürgen’s Mäc ✓\"", "Jürgen’s Mäc ✓"},
                      ValueCase{
                          "otherKeysAndComments",
                          "# PRETTY_HOSTNAME=commented\n; PRETTY_HOSTNAME=also\nCHASSIS=laptop\nPRETTY_HOSTNAME=Real\n"
                          "ICON_NAME=computer-laptop\n",
                          "Real"},
                      ValueCase{"lastAssignmentWins", "PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
                      ValueCase{"continuedLine", "PRETTY_HOSTNAME=\"two \\\nlines\"\nX=y\n", "two lines"},
                      ValueCase{"concatenatedQuotes", "PRETTY_HOSTNAME=a\"b c\"'d'\n", "ab cd"},
                      ValueCase{"emptyValue", "PRETTY_HOSTNAME=\n", ""},
                      ValueCase{"prefixOfAnotherKey", "PRETTY_HOSTNAME_OLD=Stale\n", std::nullopt},
                      ValueCase{"lineWithoutEquals", "PRETTY_HOSTNAME\nX=1\n", std::nullopt},
                      ValueCase{"unterminatedQuote", "PRETTY_HOSTNAME=\"never closed\nX=1\n", std::nullopt},
                      ValueCase{"noFileContent", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class LinuxHostNamesTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Tests create this file only through writeMachineInfo, so a test that writes nothing reads a
    // missing file.
    QString machineInfo = QString::fromStdString((dir / "machine-info").string());
    // A qualified name lets the tests tell localHostName, which keeps the first label, from
    // computerName, which keeps the whole name.
    QByteArray hostName = "desk-7.lab.example.org";

    // No bus, so that an Avahi running on the test machine cannot answer for the host name.
    LinuxHostNames names() {
        // A new object is built on each call, and the lambda reads hostName through this when
        // called, so changes a test makes to hostName or the file take effect.
        return LinuxHostNames(
            machineInfo, [this] { return hostName; }, QDBusConnection(QStringLiteral("no-bus")));
    }

    void writeMachineInfo(const QByteArray& content) {
        // QFile closes and flushes in its destructor, so the content is on disk by the time
        // names() reads it.
        QFile file(machineInfo);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
};

TEST_F(LinuxHostNamesTest, ComputerNameIsThePrettyNameWhenSet) {
    // Blanks inside the quotes are trimmed from the computer name, and the local host name still
    // comes from the host name, not from the pretty name.
    writeMachineInfo("PRETTY_HOSTNAME=\"  Lab Desk  \"\n");
    EXPECT_EQ(names().computerName(), QStringLiteral("Lab Desk"));
    EXPECT_EQ(names().localHostName(), QStringLiteral("desk-7"));
}

TEST_F(LinuxHostNamesTest, ComputerNameFallsBackToTheHostNameWithoutAUsablePrettyName) {
    EXPECT_EQ(names().computerName(), QStringLiteral("desk-7.lab.example.org")) << "no machine-info file";
    // A pretty name made only of blanks counts as unset, just like a missing file.
    writeMachineInfo("PRETTY_HOSTNAME=\"   \"\nCHASSIS=desktop\n");
    EXPECT_EQ(names().computerName(), QStringLiteral("desk-7.lab.example.org")) << "blank pretty name";
}

TEST_F(LinuxHostNamesTest, ASingleLabelHostNameIsTheLocalHostName) {
    hostName = "vm";
    EXPECT_EQ(names().localHostName(), QStringLiteral("vm"));
    EXPECT_EQ(names().computerName(), QStringLiteral("vm"));
}

TEST_F(LinuxHostNamesTest, NamesAreMissingWhenTheSystemHasNone) {
    // An empty host name yields neither name. ".example.org" has an empty first label, so no local
    // host name is derived from it.
    hostName.clear();
    EXPECT_EQ(names().computerName(), std::nullopt);
    EXPECT_EQ(names().localHostName(), std::nullopt);
    hostName = ".example.org";
    EXPECT_EQ(names().localHostName(), std::nullopt) << "an empty first label is no name";
}

TEST(SystemHostName, IsTheKernelsName) {
    // The only check that touches the real system: the default function reads what gethostname(2) says.
    QByteArray name = LinuxHostNames::systemHostName();
    EXPECT_FALSE(name.isEmpty());
    LinuxHostNames names(QStringLiteral("/etc/machine-info"), LinuxHostNames::systemHostName,
                         QDBusConnection(QStringLiteral("no-bus")));
    // section(u'.', 0, 0) gives the text before the first dot, or the whole name when it has no
    // dot.
    EXPECT_EQ(names.localHostName(), QString::fromUtf8(name).section(u'.', 0, 0));
    EXPECT_FALSE(names.localNameAnnounced()) << "no bus, so no Avahi";
}

struct LabelCase {
    const char* name;
    const char* label;
    bool valid;
};

class LocalHostLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LocalHostLabel, IsOneLabelThatFitsInAnAddress) {
    EXPECT_EQ(isLocalHostLabel(QString::fromUtf8(GetParam().label)), GetParam().valid) << GetParam().label;
}

// Length is counted in UTF-8 bytes. 63 ASCII letters pass and 64 fail, and 32 two-byte letters
// fail too. Letters beyond ASCII are accepted, while dots, blanks, colons, slashes, at signs,
// control characters and the emoji case are rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalHostLabel,
    ::testing::Values(
        LabelCase{"plain", "desk", true}, LabelCase{"renamedAfterConflict", "desk-2", true},
        LabelCase{"underscoreAndCase", "Lab_PC7", true}, LabelCase{"utf8Letters", "jürgens-mäc", true},
        LabelCase{"sixtyThreeBytes", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
        LabelCase{"sixtyFourBytes", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        // 32 letters, but 64 bytes in UTF-8.
        LabelCase{"sixtyFourUtf8Bytes", "ääääääääääääääääääääääääääääääää", false}, LabelCase{"empty", "", false},
        LabelCase{"twoLabels", "desk.local", false}, LabelCase{"trailingDot", "desk.", false},
        LabelCase{"space", "desk 2", false}, LabelCase{"urlCharacters", "desk:80", false},
        LabelCase{"slash", "a/b", false}, LabelCase{"atSign", "u@desk", false},
        LabelCase{"controlCharacter", "desk\n", false}, LabelCase{"emoji", "desk\xf0\x9f\x96\xa5", false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace murmelo::linux_platform
