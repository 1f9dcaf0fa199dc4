// The uinput keyboard: the key events it produces and writes, the layout
// lookup behind typing, why it does not work where the node is missing or
// closed to this user, and (where /dev/uinput is writable) the events as the
// kernel's input device hands them to a compositor.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <gmock/gmock.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <vector>

#include "platform/UinputKeyboard.h"

namespace vesperly {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// For Ctrl and Shift held with V this gives six strokes: Ctrl down, Shift down, V down, V up,
// Shift up, Ctrl up.
std::vector<KeyStroke> pressAndRelease(std::vector<unsigned> held, unsigned key) {
    std::vector<KeyStroke> strokes;
    for (const unsigned code : held) strokes.push_back({code, true});
    strokes.push_back({key, true});
    strokes.push_back({key, false});
    for (auto it = held.rbegin(); it != held.rend(); ++it) strokes.push_back({*it, false});
    return strokes;
}

/// Reads the input events available on `fd` (a pipe or an event node) until
/// `count` arrived or nothing comes for a while.
std::vector<input_event> readEvents(int fd, std::size_t count) {
    std::vector<input_event> events;
    while (events.size() < count) {
        pollfd ready{fd, POLLIN, 0};
        // The 5 s apply to each wait, not to the whole call. On a timeout, the end of a pipe or a
        // short read the events so far are returned, so callers notice missing ones by comparing.
        if (::poll(&ready, 1, 5000) <= 0) break;
        input_event event{};
        if (::read(fd, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) break;
        events.push_back(event);
    }
    return events;
}

/// The key events of `events`, their reports checked: each key event is
/// followed by a SYN_REPORT of its own.
std::vector<KeyStroke> strokesOf(const std::vector<input_event>& events) {
    std::vector<KeyStroke> strokes;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].type == EV_MSC) continue;  // the kernel's scan codes, on real devices
        if (events[i].type != EV_KEY) {
            ADD_FAILURE() << "an event of type " << events[i].type << " where a key event was due";
            continue;
        }
        // In a key event the value 1 is a press and 0 a release.
        strokes.push_back({events[i].code, events[i].value == 1});
        const bool reported = i + 1 < events.size() && events[i + 1].type == EV_SYN && events[i + 1].code == SYN_REPORT;
        EXPECT_TRUE(reported) << "key " << events[i].code << " without its report";
        // Steps over the report just checked. A report that does not directly follow a key reaches
        // the type check above and fails the test.
        if (reported) ++i;
    }
    return strokes;
}

TEST(UinputKeyboardTest, ChordsPressTheirKeysInOrderAndReleaseThemInReverse) {
    struct Case {
        PasteChord chord;
        std::vector<KeyStroke> strokes;
    };
    const Case cases[] = {
        {PasteChord::ctrlV, pressAndRelease({KEY_LEFTCTRL}, KEY_V)},
        {PasteChord::ctrlShiftV, pressAndRelease({KEY_LEFTCTRL, KEY_LEFTSHIFT}, KEY_V)},
        {PasteChord::shiftInsert, pressAndRelease({KEY_LEFTSHIFT}, KEY_INSERT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.chord).toStdString());
        EXPECT_THAT(chordStrokes(c.chord), ElementsAreArray(c.strokes));
    }
}

TEST(UinputKeyboardTest, StrokesAreWrittenAsKeyEventsEachWithItsReport) {
    int pipeEnds[2];
    // A pipe takes the place of the device, since writeStrokes() just needs a descriptor. The six
    // strokes make twelve events, 288 bytes on a 64-bit system, which fit into the pipe's buffer,
    // so writing before reading does not block.
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const std::vector<KeyStroke> strokes = chordStrokes(PasteChord::ctrlShiftV);
    ASSERT_TRUE(writeStrokes(pipeEnds[1], strokes));
    ::close(pipeEnds[1]);
    // Asks for one event more than is due, so that a surplus one would show in the size. As the
    // write end is already closed, the reader meets the end of the pipe instead of waiting 5 s.
    const std::vector<input_event> events = readEvents(pipeEnds[0], strokes.size() * 2 + 1);
    ::close(pipeEnds[0]);
    EXPECT_EQ(events.size(), strokes.size() * 2);
    EXPECT_THAT(strokesOf(events), ElementsAreArray(strokes));
}

TEST(UinputKeyboardTest, AFailedWriteIsReported) {
    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    // Cleared so that EBADF below can come from the failed write alone and not from an earlier
    // call.
    errno = 0;
    EXPECT_FALSE(writeStrokes(readOnly, chordStrokes(PasteChord::ctrlV)));
    EXPECT_EQ(errno, EBADF);
    ::close(readOnly);
}

struct KeymapDeleter {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};

std::unique_ptr<xkb_keymap, KeymapDeleter> layout(const char* name) {
    // The flag keeps the XKB_DEFAULT_ variables of the environment out, so the empty variant and
    // options below are not filled in from the user's settings. The keymap holds its own reference
    // to the context, which may therefore go at the end of this function.
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES),
                                                                       &xkb_context_unref);
    const xkb_rule_names names{"evdev", "pc105", name, "", ""};
    return std::unique_ptr<xkb_keymap, KeymapDeleter>(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

TEST(UinputKeyboardTest, TypingFindsEachCharacterOnTheLayoutWithTheFewestModifiers) {
    struct Case {
        const char* layout;
        QString text;
        std::vector<KeyStroke> strokes;
        int typed;
        QString missing;
    };
    const auto concat = [](std::initializer_list<std::vector<KeyStroke>> parts) {
        std::vector<KeyStroke> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // In the first case Z and the exclamation mark need Shift and take four strokes each, the
    // other two take two, twelve in all. In the third, five characters give two typed ones, and
    // the é that occurs twice is named once in `missing`.
    const Case cases[] = {
        {"us", QStringLiteral("aZ!\n"),
         concat({pressAndRelease({}, KEY_A), pressAndRelease({KEY_LEFTSHIFT}, KEY_Z),
                 pressAndRelease({KEY_LEFTSHIFT}, KEY_1), pressAndRelease({}, KEY_ENTER)}),
         4, {}},
        // Keys move with the layout; AltGr reaches the third level.
        {"de", QStringLiteral("z@ö"),
         concat({pressAndRelease({}, KEY_Y), pressAndRelease({KEY_RIGHTALT}, KEY_Q), pressAndRelease({}, KEY_SEMICOLON)}),
         3, {}},
        // No key gives these: skipped, each named once.
        {"us", QStringLiteral("é€é b"), concat({pressAndRelease({}, KEY_SPACE), pressAndRelease({}, KEY_B)}), 2,
         QStringLiteral("é€")},
        {"ru", QStringLiteral("да"), concat({pressAndRelease({}, KEY_L), pressAndRelease({}, KEY_F)}), 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.text.toStdString());
        const auto keymap = layout(c.layout);
        ASSERT_NE(keymap, nullptr) << "no layout " << c.layout << " (xkb-data)";
        // Starts at a value that is no valid count, so a call that does not set it is noticed.
        int typed = -1;
        QString missing;
        EXPECT_THAT(typingStrokes(keymap.get(), c.text, &typed, &missing), ElementsAreArray(c.strokes));
        EXPECT_EQ(typed, c.typed);
        EXPECT_EQ(missing, c.missing);
    }
}

/// A node this user may not write: a read-only file, or for root (whom file
/// modes do not stop) a sysfs attribute that takes no writes.
QString unwritableNode(const QTemporaryDir& dir) {
    if (::geteuid() == 0) return QStringLiteral("/sys/kernel/uevent_seqnum");
    const QString path = dir.filePath(QStringLiteral("uinput-readonly"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.close();
    // The mode is narrowed after the file was made; the owner can then read it but not open it for
    // writing.
    file.setPermissions(QFileDevice::ReadOwner);
    return path;
}

TEST(UinputKeyboardTest, ANodeItCannotUseLeavesItNotWorkingWithTheReason) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString regularFile = dir.filePath(QStringLiteral("not-uinput"));
    {
        QFile file(regularFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    struct Case {
        QString path;
        UinputKeyboard::Error error;
        std::vector<std::string> described;
    };
    // These fail at different steps: the first path does not exist, the second may not be opened
    // for writing, and the third opens as an ordinary file but does not take the requests that set
    // up a device.
    const Case cases[] = {
        {dir.filePath(QStringLiteral("absent")), UinputKeyboard::Error::missing, {"does not exist", "modprobe uinput"}},
        {unwritableNode(dir),
         UinputKeyboard::Error::noPermission,
         {"No permission to write ", "\"input\"", "udev rule", "KERNEL==\"uinput\""}},
        {regularFile, UinputKeyboard::Error::setupFailed, {"did not accept a keyboard device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        UinputKeyboard keyboard(c.path);
        EXPECT_EQ(keyboard.error(), c.error);
        EXPECT_FALSE(keyboard.works());
        // Sending and typing may still be called on a keyboard that does not work; they have to
        // report that nothing went out.
        EXPECT_FALSE(keyboard.send(PasteChord::ctrlV));
        EXPECT_EQ(keyboard.type(QStringLiteral("a")).typed, 0);
        for (const std::string& part : c.described) EXPECT_THAT(keyboard.errorDescription().toStdString(), HasSubstr(part));
    }
    // Nothing was written into the file that is no device.
    EXPECT_EQ(QFileInfo(regularFile).size(), 0);
}

/// The event node the kernel made for the input device named `name`.
QString eventNodeOf(const QString& name) {
    // Devices made through uinput have no hardware parent, so sysfs lists them under
    // virtual/input. Each inputN directory there has a `name` file, which ends in a newline and is
    // trimmed for that reason, and an eventN directory whose name is also that of the node in
    // /dev/input.
    const QDir devices(QStringLiteral("/sys/devices/virtual/input"));
    for (const QString& entry : devices.entryList({QStringLiteral("input*")}, QDir::Dirs)) {
        QFile nameFile(devices.filePath(entry + QStringLiteral("/name")));
        if (!nameFile.open(QIODevice::ReadOnly) || QString::fromUtf8(nameFile.readAll()).trimmed() != name) continue;
        const QStringList events = QDir(devices.filePath(entry)).entryList({QStringLiteral("event*")}, QDir::Dirs);
        if (!events.isEmpty()) return QStringLiteral("/dev/input/") + events.first();
    }
    return {};
}

TEST(UinputKeyboardTest, TheKernelDeviceDeliversTheChord) {
    UinputKeyboard keyboard;
    // Whether a device can be made depends on the machine and the user's rights, so this skips the
    // test instead of failing it.
    if (!keyboard.works())
        GTEST_SKIP() << "no uinput device to test against here: " << keyboard.errorDescription().toStdString();
    QString node;
    for (int i = 0; i < 50 && node.isEmpty(); ++i) {
        node = eventNodeOf(QStringLiteral("Vesperly keyboard"));
        // The sysfs entry can be there before the node in /dev. Clearing the name keeps the loop
        // going, for up to 50 rounds of 100 ms, about 5 s.
        if (node.isEmpty() || !QFile::exists(node)) {
            node.clear();
            QThread::msleep(100);
        }
    }
    if (node.isEmpty()) GTEST_SKIP() << "the device was made, but no /dev/input node appeared (no udev or devtmpfs)";
    // Opened before the chord is sent: an event node gives a reader just what happens after it was
    // opened.
    const int fd = ::open(node.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "cannot read " << node.toStdString() << ": " << std::strerror(errno);
    ASSERT_TRUE(keyboard.send(PasteChord::shiftInsert));
    const std::vector<KeyStroke> expected = chordStrokes(PasteChord::shiftInsert);
    std::vector<input_event> events = readEvents(fd, expected.size() * 2);
    ::close(fd);
    EXPECT_THAT(strokesOf(events), ElementsAreArray(expected));
}

}  // namespace
}  // namespace vesperly
