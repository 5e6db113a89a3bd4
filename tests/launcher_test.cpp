// Runs the host build of the launcher as its own process against the recording
// stand-in, and checks what it did: the calls, in order, the bytes it wrote to
// standard output and its exit status.
#include "standin/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Script {
    std::string answers; // results of the successive boxes; IDOK past the end
    std::string windows; // foreground handles, 0 for none; 0x1001, 0x1002, ... past the end
    std::vector<std::string> args;
    bool stdout_closed = false;
};

struct Call {
    long long stdout_bytes; // bytes that had reached standard output before the call
    std::string what;
};

struct Outcome {
    int status = -1;
    std::string out;
    std::vector<Call> calls;

    std::vector<std::string> trace() const
    {
        std::vector<std::string> lines;
        for (const Call &call : calls)
            lines.push_back(call.what);
        return lines;
    }
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The host build of the launcher, which the build puts beside this program.
// Found at run time: a path compiled in would be converted to GBK with the
// texts, and missed in a folder whose name is not ASCII.
const std::string launcher =
    (std::filesystem::read_symlink("/proc/self/exe").parent_path() / LAUNCHER_NAME).string();

Outcome launch(const Script &script)
{
    std::string folder = std::filesystem::temp_directory_path() / "launcher-test-XXXXXX";
    EXPECT_NE(mkdtemp(folder.data()), nullptr);
    const std::string trace = folder + "/trace";
    const std::string out = folder + "/stdout";

    std::vector<char *> argv{const_cast<char *>(launcher.c_str())};
    for (const std::string &arg : script.args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        if (script.stdout_closed) {
            close(STDOUT_FILENO);
        } else {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        setenv("STANDIN_TRACE", trace.c_str(), 1);
        setenv("STANDIN_ANSWERS", script.answers.c_str(), 1);
        setenv("STANDIN_WINDOWS", script.windows.c_str(), 1);
        execv(launcher.c_str(), argv.data());
        _exit(127);
    }
    Outcome run;
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = slurp(out);
    std::ifstream lines(trace);
    for (Call call; lines >> call.stdout_bytes && std::getline(lines >> std::ws, call.what);)
        run.calls.push_back(call);
    std::filesystem::remove_all(folder);

    // Whatever a test checks of the run, it checks nothing when the launcher
    // did not run: it always makes platform calls, and ends by returning.
    EXPECT_TRUE(WIFEXITED(status)) << launcher << " did not exit normally (wait status " << status << ")";
    EXPECT_FALSE(run.calls.empty()) << launcher << " made no platform call: it did not run";
    return run;
}

constexpr int IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7;

std::string fetch(const char *window)
{
    return std::string("GetForegroundWindow -> ") + window;
}

std::string box(const char *owner, const char *text, const char *caption, int style, int answer)
{
    return std::string("MessageBoxA ") + owner + " " + escaped(text) + " " + escaped(caption) + " " +
           std::to_string(style) + " -> " + std::to_string(answer);
}

std::string write(const char *text)
{
    return "WriteFile " + escaped(text);
}
std::string pause(int milliseconds)
{
    return "Sleep " + std::to_string(milliseconds);
}
std::string command(const char *line)
{
    return "system " + escaped(line);
}

const char *const welcome = "欢迎安装Olvantis的Quennix\n本工具完全免费，请勿用于商业用途";
const char *const question = "是否确认安装?\n安装时请保证网络通畅";

// The whole run once the question has been answered with anything but No.
std::vector<std::string> installation(int answer)
{
    return {
        fetch("0x1001"),
        box("0x1001", welcome, "Olvantis", 0, IDOK),
        fetch("0x1002"),
        box("0x1002", question, "Quennixv1.0正式版", 4, answer),
        write("正在准备安装环境\n"),
        pause(2000),
        write("正在配置环境"),
        pause(3000),
        write("正在下载并安装python"),
        command("start  /wait 1.bat"),
        write("\n正在安装必要插件"),
        command("start  /B /WAIT 2.bat"),
        command("cls"),
        write("正在准备安装主程序"),
        command("start  /WAIT 3.exe"),
        write("\n安装完毕"),
        fetch("0x1003"),
        box("0x1003", "安装完毕", "Olvantis", 0, IDOK),
    };
}

const std::string installation_output =
    "正在准备安装环境\n正在配置环境正在下载并安装python\n正在安装必要插件正在准备安装主程序\n安装完毕";

TEST(Installation, YesRunsEveryStepInOrder)
{
    const Outcome run = launch({.answers = "1,6"});
    EXPECT_EQ(run.trace(), installation(IDYES));
    EXPECT_EQ(run.out, installation_output);
    EXPECT_EQ(run.status, 0);
}

TEST(Cancellation, NoWritesOnlyTheCancellationText)
{
    const Outcome run = launch({.answers = "1,7"});
    EXPECT_EQ(run.trace(), (std::vector<std::string>{
                               fetch("0x1001"),
                               box("0x1001", welcome, "Olvantis", 0, IDOK),
                               fetch("0x1002"),
                               box("0x1002", question, "Quennixv1.0正式版", 4, IDNO),
                               write("取消安装"),
                           }));
    EXPECT_EQ(run.out, "取消安装");
    EXPECT_EQ(run.status, 0);
}

class Consent : public testing::TestWithParam<int>
{
};

TEST_P(Consent, AnyAnswerButNoInstalls)
{
    const Outcome run = launch({.answers = "1," + std::to_string(GetParam())});
    EXPECT_EQ(run.trace(), installation(GetParam()));
    EXPECT_EQ(run.out, installation_output);
    EXPECT_EQ(run.status, 0);
}

// 0 is a box that failed to show; -1 is what Wine returns with no display.
INSTANTIATE_TEST_SUITE_P(Answers, Consent,
                         testing::Values(IDYES, 0, -1, IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE));

struct Completion {
    int answer;    // what the completion box returns
    bool comes_again;
};

void PrintTo(const Completion &completion, std::ostream *out)
{
    *out << completion.answer << (completion.comes_again ? " comes again" : " comes once");
}

class CompletionBox : public testing::TestWithParam<Completion>
{
};

// The completion box fails to show when its owner closes between the fetch and
// the box (0 on Windows, -1 under Wine); it then comes again, without an owner.
// A box the user closed, with OK or, under Wine, with Escape, x or Alt+F4
// (IDCANCEL), comes only once.
TEST_P(CompletionBox, ComesAgainWithoutAnOwnerOnlyWhenItFailedToShow)
{
    const Outcome run = launch({.answers = "1,6," + std::to_string(GetParam().answer)});
    std::vector<std::string> expected = installation(IDYES);
    expected.back() = box("0x1003", "安装完毕", "Olvantis", 0, GetParam().answer);
    if (GetParam().comes_again)
        expected.push_back(box("none", "安装完毕", "Olvantis", 0, IDOK));
    EXPECT_EQ(run.trace(), expected);
    EXPECT_EQ(run.out, installation_output);
    EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, CompletionBox,
                         testing::Values(Completion{0, true}, Completion{-1, true}, Completion{IDOK, false},
                                         Completion{IDCANCEL, false}));

class Owner : public testing::TestWithParam<const char *>
{
};

TEST_P(Owner, EachBoxIsOwnedByTheWindowFetchedJustBeforeIt)
{
    const Outcome run = launch({.answers = "1,6", .windows = GetParam()});
    int boxes = 0;
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
        const std::string &call = run.calls[i].what;
        if (call.rfind("MessageBoxA ", 0) != 0)
            continue;
        ++boxes;
        ASSERT_GT(i, 0u);
        const std::string &before = run.calls[i - 1].what;
        ASSERT_EQ(before.rfind("GetForegroundWindow -> ", 0), 0u) << call;
        const std::string fetched = before.substr(before.find("-> ") + 3);
        EXPECT_EQ(call.substr(12, fetched.size() + 1), fetched + " ") << call;
    }
    EXPECT_EQ(boxes, 3);
}

INSTANTIATE_TEST_SUITE_P(ForegroundWindows, Owner,
                         testing::Values("0x51,0x52,0x53", "0,0x52,0x53", "0x51,0,0x53", "0x51,0x52,0",
                                         "0x51,0x51,0x51"));

TEST(ConsoleOutput, EachTextHasReachedStdoutBeforeTheNextCall)
{
    for (const char *answers : {"1,6", "1,7"}) {
        const Outcome run = launch({.answers = answers});
        std::string written; // the quoted bytes of every write so far, without the quotes
        for (const Call &call : run.calls) {
            EXPECT_EQ("\"" + written + "\"", escaped(run.out.substr(0, call.stdout_bytes)))
                << "before " << call.what;
            if (call.what.rfind("WriteFile \"", 0) == 0)
                written += call.what.substr(11, call.what.size() - 12);
        }
        EXPECT_EQ("\"" + written + "\"", escaped(run.out));
    }
}

TEST(ConsoleOutput, AClosedStdoutChangesNothingElse)
{
    const Outcome run = launch({.answers = "1,6", .stdout_closed = true});
    EXPECT_EQ(run.trace(), installation(IDYES));
    EXPECT_EQ(run.status, 0);
}

class Arguments : public testing::TestWithParam<std::vector<std::string>>
{
};

TEST_P(Arguments, ChangeNothing)
{
    for (const char *answers : {"1,6", "1,7"}) {
        const Outcome plain = launch({.answers = answers});
        const Outcome with_args = launch({.answers = answers, .args = GetParam()});
        EXPECT_EQ(with_args.trace(), plain.trace());
        EXPECT_EQ(with_args.out, plain.out);
        EXPECT_EQ(with_args.status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Arguments,
                         testing::Values(std::vector<std::string>{"/S"},
                                         std::vector<std::string>{"--help", "-y", "7"},
                                         std::vector<std::string>{"C:\\Program Files\\x", ""}));

} // namespace
