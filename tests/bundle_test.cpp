// Runs the host build of the bundle as its own process against its stand-in,
// in a temporary folder of the test's own, and checks what it did: the
// calls, in order, what it left there and its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

const std::string bundle = (fs::read_symlink("/proc/self/exe").parent_path() / BUNDLE_NAME).string();
const char *const carried[] = {"main-setup.exe", "1.bat", "2.bat", "3.exe"};

// The sizes of the four files the host bundle carries, in order, as its
// resource script names them.
std::vector<std::uintmax_t> carried_sizes()
{
    std::vector<std::uintmax_t> sizes;
    std::ifstream script(PAYLOAD_RC);
    const std::regex resource("\\d+ RCDATA \"(.*)\"");
    std::smatch match;
    for (std::string line; std::getline(script, line);)
        if (std::regex_match(line, match, resource))
            sizes.push_back(fs::file_size(match[1].str()));
    return sizes;
}

struct Outcome {
    int status = -1;
    std::vector<std::string> trace;
};

struct Script {
    std::string random, plant, write, change, status = "0", no_cng, answer, box, linger, no_job;
};

class Bundle : public testing::Test
{
  protected:
    fs::path scratch, temp;

    void SetUp() override
    {
        std::string folder = fs::temp_directory_path() / "bundle-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        scratch = folder;
        temp = scratch / "temp";
        fs::create_directory(temp);
    }
    void TearDown() override
    {
        fs::remove_all(scratch);
    }

    Outcome run(const Script &script, const fs::path &temporary_folder)
    {
        const std::string trace = scratch / "trace";
        const pid_t child = fork();
        if (child == 0) {
            setenv("STANDIN_TRACE", trace.c_str(), 1);
            setenv("STANDIN_TEMP", (temporary_folder.string() + "/").c_str(), 1);
            setenv("STANDIN_RANDOM", script.random.c_str(), 1);
            setenv("STANDIN_PLANT", script.plant.c_str(), 1);
            setenv("STANDIN_WRITE", script.write.c_str(), 1);
            setenv("STANDIN_CHANGE", script.change.c_str(), 1);
            setenv("STANDIN_STATUS", script.status.c_str(), 1);
            setenv("STANDIN_NO_CNG", script.no_cng.c_str(), 1);
            setenv("STANDIN_ANSWER", script.answer.c_str(), 1);
            setenv("STANDIN_BOX", script.box.c_str(), 1);
            setenv("STANDIN_LINGER", script.linger.c_str(), 1);
            setenv("STANDIN_NO_JOB", script.no_job.c_str(), 1);
            execl(bundle.c_str(), bundle.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        Outcome done;
        EXPECT_TRUE(WIFEXITED(status)) << bundle << " did not exit normally";
        done.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream lines(trace);
        for (std::string line; std::getline(lines, line);)
            done.trace.push_back(line);
        EXPECT_FALSE(done.trace.empty()) << bundle << " made no call: it did not run";
        return done;
    }
    Outcome run(const Script &script)
    {
        return run(script, temp);
    }

    std::vector<std::string> in_temp() const
    {
        std::vector<std::string> found;
        for (const auto &item : fs::recursive_directory_iterator(temp))
            found.push_back(item.path().lexically_relative(temp).string());
        std::sort(found.begin(), found.end());
        return found;
    }
};

const std::string first_name = "quennix-setup-" + std::string(32, '0');
const std::string second_name = "quennix-setup-" + std::string(31, '0') + "1";
// The user, SYSTEM and the Administrators, and nobody else; not inherited.
const std::string folder_access =
    "D:P(A;OICI;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Before anything else: every DLL from the system's folder alone (2048,
// LOAD_LIBRARY_SEARCH_SYSTEM32), and a CBT hook (5) on this thread alone,
// and nothing more before the launcher's first box. Once that box is up
// (activated, not when it is made), the hook goes and the thread that
// unpacks starts; here it runs when the launcher's first command line waits
// for it: it joins the job that every process of the run joins, and then
// loads bcrypt.dll (not linked) from the system's folder too.
const std::vector<std::string> first_box = {"SetDefaultDllDirectories 2048",
                                            "SetWindowsHookExW 5 on this thread",
                                            "the launcher's first box made",
                                            "the launcher's first box up",
                                            "UnhookWindowsHookEx",
                                            "CreateThread",
                                            "WaitForSingleObject the thread",
                                            "AssignProcessToJobObject"};
const std::vector<std::string> system_dlls_only = {"LoadLibraryExW bcrypt.dll 2048"};

std::string made(const std::string &name, int error = 0)
{
    return "CreateDirectoryW " + name + " " + folder_access + " -> " + std::to_string(error);
}

// The carried file opened again to be checked: for reading (access 2), shared
// for reading only (share 1, FILE_SHARE_READ), and held so until it is removed.
std::string read_back(const std::string &file)
{
    return "CreateFileW " + file + " access 2 share 1 disposition 3 -> 0";
}
std::string released(const std::string &file)
{
    return "CloseHandle " + file + " access 2 share 1";
}

// Each file made new (disposition 1, CREATE_NEW) for writing and shared with
// nobody, written whole and closed, then read back.
std::vector<std::string> unpacked(const std::string &folder)
{
    std::vector<std::string> calls;
    const std::vector<std::uintmax_t> sizes = carried_sizes();
    for (int i = 0; i < 4; ++i) {
        const std::string file = folder + "/" + carried[i];
        calls.push_back("CreateFileW " + file + " access 1 share 0 disposition 1 -> 0");
        calls.push_back("WriteFile " + file + " " + std::to_string(sizes[i]));
        calls.push_back("CloseHandle " + file + " access 1 share 0");
        calls.push_back(read_back(file));
    }
    return calls;
}

// The first files written removed, the last first; those read back (the
// first held of them) are released just before.
std::vector<std::string> removed(const std::string &folder, int files = 4, int held = 4)
{
    std::vector<std::string> calls;
    for (int i = files; i-- > 0;) {
        const std::string file = folder + "/" + carried[i];
        if (i < held)
            calls.push_back(released(file));
        calls.push_back("DeleteFileW " + file);
    }
    calls.push_back("RemoveDirectoryW " + folder);
    return calls;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The launcher's command lines, each run in the folder, with every file there.
std::vector<std::string> stages_in(const std::string &folder)
{
    const std::vector<std::uintmax_t> sizes = carried_sizes();
    std::string with;
    for (int i = 0; i < 4; ++i)
        with += " " + std::string(carried[i]) + "=" + std::to_string(sizes[i]);
    return {"SetCurrentDirectoryW " + folder, "system start  /wait 1.bat in " + folder + "/ with" + with,
            "system start  /WAIT 3.exe in " + folder + "/ with" + with};
}

// Once the launcher's code has returned: the unpacking waited for, and the
// run's own processes, and out of the folder to the temporary folder.
std::vector<std::string> run_ended(std::vector<std::string> waits = {})
{
    return std::vector<std::string>{"WaitForSingleObject the thread"} + waits +
           std::vector<std::string>{"SetCurrentDirectoryW "};
}

std::string failure_box(int error)
{
    return "MessageBoxW Olvantis 16 无法解压安装程序：\\nmessage " + std::to_string(error);
}

// The box, and the bundle ends with 1 there.
std::vector<std::string> failed(int error)
{
    return {failure_box(error), "ExitProcess 1"};
}

const std::string process_ended = "GetQueuedCompletionStatus 5000: a process of the job ended";

// The run's end waits for the processes of the run still going, such as a
// stage's console closing, before it removes the folder: one that has the
// folder as its working directory keeps it.
TEST_F(Bundle, UnpacksIntoAFolderOfItsOwnRunsTheStagesThereAndRemovesItOnceTheirProcessesHaveEnded)
{
    const Outcome done = run({.status = "7", .linger = "2"});
    EXPECT_EQ(done.trace, first_box + system_dlls_only + std::vector{made(first_name)} + unpacked(first_name) +
                              stages_in(first_name) + run_ended({process_ended, process_ended}) +
                              removed(first_name));
    EXPECT_EQ(done.status, 7);
    EXPECT_EQ(in_temp(), std::vector<std::string>{});
}

// The user says no: no stage runs, and what the thread unpacked meanwhile is gone.
TEST_F(Bundle, NoStageRunsWhenTheUserDeclines)
{
    const Outcome done = run({.answer = "no"});
    EXPECT_EQ(done.trace, first_box + system_dlls_only + std::vector{made(first_name)} + unpacked(first_name) +
                              std::vector<std::string>{"SetCurrentDirectoryW "} + removed(first_name));
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(in_temp(), std::vector<std::string>{});
}

// Boxes never activated (no display, where each returns at once): the
// unpacking starts when the first command line needs the files.
TEST_F(Bundle, UnpacksForTheFirstCommandLineWhenNoBoxComesUp)
{
    const Outcome done = run({.box = "hidden"});
    // As when the box comes up, less the box being up.
    std::vector<std::string> start = first_box;
    start.erase(std::find(start.begin(), start.end(), "the launcher's first box up"));
    EXPECT_EQ(done.trace, start + system_dlls_only + std::vector{made(first_name)} + unpacked(first_name) +
                              stages_in(first_name) + run_ended() + removed(first_name));
    EXPECT_EQ(done.status, 0);
}

// A process of the run that never ends (a program a stage left running) holds
// the run's end for 5 s at most; without a job of its own (in a job of
// another's that forbids it), the end does not wait.
TEST_F(Bundle, TheRunsEndWaitsForItsProcessesForAWhileAtMost)
{
    const auto ends_with = [](const Outcome &done, const std::vector<std::string> &waits) {
        const std::vector<std::string> end = run_ended(waits) + removed(first_name);
        return done.trace.size() >= end.size() && std::equal(end.begin(), end.end(), done.trace.end() - end.size());
    };
    const Outcome forever = run({.linger = "forever"});
    EXPECT_TRUE(ends_with(forever, {"GetQueuedCompletionStatus 5000 timed out"}));
    EXPECT_EQ(forever.status, 0);
    fs::remove(scratch / "trace");
    const Outcome alone = run({.linger = "2", .no_job = "yes"});
    EXPECT_NE(std::find(alone.trace.begin(), alone.trace.end(), "AssignProcessToJobObject failed"),
              alone.trace.end());
    EXPECT_TRUE(ends_with(alone, {}));
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(in_temp(), std::vector<std::string>{});
}

// Each file is read back once and held from its check to the run's end
// (once the stages and their processes have ended) through that handle, which lets others read it
// and do nothing else: not write it, rename it or remove it. A file checked
// through a handle of its own, or released before the launcher has ended,
// could be changed in between, and a stage would run what was never checked.
TEST_F(Bundle, EachFileCheckedIsHeldSharedForReadingOnlyUntilTheRunHasEnded)
{
    const Outcome done = run({});
    const std::vector<std::string> &trace = done.trace;
    const auto at = [&](const std::string &line, std::size_t from = 0) {
        return std::find(trace.begin() + from, trace.end(), line) - trace.begin();
    };
    const std::size_t ended = at("SetCurrentDirectoryW ");
    ASSERT_LT(ended, trace.size());
    const std::regex opened("CreateFileW (.*) access (\\d) share (\\d+) disposition 3 -> 0");
    for (const char *name : carried) {
        const std::string file = first_name + "/" + name;
        int read_backs = 0;
        for (std::size_t i = 0; i < trace.size(); ++i) {
            std::smatch match;
            if (!std::regex_match(trace[i], match, opened) || match[1] != file)
                continue;
            ++read_backs;
            EXPECT_EQ(trace[i], read_back(file));
            const std::size_t closed =
                at("CloseHandle " + file + " access " + match[2].str() + " share " + match[3].str(), i);
            EXPECT_GT(closed, ended) << trace[i] << ": released before the run had ended";
            EXPECT_LT(closed, at("DeleteFileW " + file))
                << trace[i] << ": not released before the file is removed";
        }
        EXPECT_EQ(read_backs, 1) << file;
    }
    EXPECT_EQ(done.status, 0);
}

TEST_F(Bundle, AFolderNameTakenIsNeverUsed)
{
    fs::create_directory(temp / first_name);
    std::ofstream(temp / first_name / "main-setup.exe") << "another's";
    const Outcome done = run({});
    const std::size_t first_made = first_box.size() + system_dlls_only.size();
    ASSERT_GE(done.trace.size(), first_made + 2);
    EXPECT_EQ(done.trace[first_made], made(first_name, 183));
    EXPECT_EQ(done.trace[first_made + 1], made(second_name));
    for (const std::string &line : done.trace)
        EXPECT_EQ(line.find(first_name + "/"), std::string::npos) << line;
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(in_temp(), (std::vector<std::string>{first_name, first_name + "/main-setup.exe"}));
    std::ifstream left(temp / first_name / "main-setup.exe");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), "another's");
}

TEST_F(Bundle, EveryNameTakenStopsTheRun)
{
    const std::string name = "quennix-setup-" + std::string(32, 'a');
    fs::create_directory(temp / name);
    std::string random;
    for (int i = 0; i < 8; ++i)
        random += std::string(32, 'a') + ",";
    const Outcome done = run({.random = random});
    EXPECT_EQ(done.trace,
              first_box + system_dlls_only + std::vector<std::string>(8, made(name, 183)) +
                  failed(183));
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(in_temp(), std::vector<std::string>{name});
}

// What goes wrong in the unpacking, while the launcher's first box is up:
// when its first command line comes, the box says so and why, the bundle
// ends with 1, and no stage runs; what it wrote is gone.
struct Failure {
    const char *name;
    Script script;
    std::vector<std::string> calls; // after the folder is made, to the box
    int error;
    std::vector<std::string> left;
};

// Named in the tests' list by its name alone.
void PrintTo(const Failure &failure, std::ostream *out)
{
    *out << failure.name;
}

class Failing : public Bundle, public testing::WithParamInterface<Failure>
{
};

TEST_P(Failing, RunsNothing)
{
    const Failure &failure = GetParam();
    const Outcome done = run(failure.script);
    EXPECT_EQ(done.trace, first_box + system_dlls_only + std::vector{made(first_name)} + failure.calls +
                              failed(failure.error));
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(in_temp(), failure.left);
}

const std::string file_1 = first_name + "/main-setup.exe", file_2 = first_name + "/1.bat",
                  file_3 = first_name + "/2.bat", file_4 = first_name + "/3.exe";

std::vector<std::string> first_files(int count)
{
    const std::vector<std::string> all = unpacked(first_name);
    return {all.begin(), all.begin() + 4 * count};
}

INSTANTIATE_TEST_SUITE_P(
    Bundle, Failing,
    testing::Values(
        // Another process makes 1.bat in the folder first: it is never opened.
        Failure{"FileAlreadyThere",
                {.plant = "1.bat"},
                first_files(1) + std::vector<std::string>{"CreateFileW " + file_2 +
                                                              " access 1 share 0 disposition 1 -> 80",
                                                          released(file_1), "DeleteFileW " + file_1,
                                                          "RemoveDirectoryW " + first_name + " failed"},
                80,
                {first_name, file_2}},
        // A write that says it wrote all, and did not.
        Failure{
            "ShortWrite",
            {.write = "short:2.bat"},
            first_files(2) +
                std::vector<std::string>{"CreateFileW " + file_3 + " access 1 share 0 disposition 1 -> 0",
                                         "WriteFile " + file_3 + " " + std::to_string(carried_sizes()[2] - 1),
                                         "CloseHandle " + file_3 + " access 1 share 0", read_back(file_3)} +
                removed(first_name, 3),
            1392,
            {}},
        Failure{"DiskFull",
                {.write = "full:3.exe"},
                first_files(3) +
                    std::vector<std::string>{"CreateFileW " + file_4 + " access 1 share 0 disposition 1 -> 0",
                                             "WriteFile " + file_4 + " failed",
                                             "CloseHandle " + file_4 + " access 1 share 0"} +
                    removed(first_name, 4, 3),
                112,
                {}},
        // Another process changes a byte of the file once it is written and
        // before it is checked: the size is right, the SHA-256 is not.
        Failure{"LauncherChangedBeforeItsCheck",
                {.change = "main-setup.exe"},
                first_files(1) + removed(first_name, 1),
                1392,
                {}},
        Failure{"StageChangedBeforeItsCheck",
                {.change = "3.exe"},
                first_files(4) + removed(first_name),
                1392,
                {}}),
    [](const testing::TestParamInfo<Failure> &info) { return info.param.name; });

TEST_F(Bundle, NoTemporaryFolderRunsNothing)
{
    const Outcome done = run({}, scratch / "no-such-folder");
    EXPECT_EQ(done.trace, (first_box + system_dlls_only +
                           std::vector{made(first_name, 3)} + failed(3)));
    EXPECT_EQ(done.status, 1);
    EXPECT_FALSE(fs::exists(scratch / "no-such-folder"));
}

TEST_F(Bundle, NoBcryptInTheSystemsFolderRunsNothing)
{
    const Outcome done = run({.no_cng = "yes"});
    EXPECT_EQ(done.trace, first_box + system_dlls_only + failed(126));
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(in_temp(), std::vector<std::string>{});
}

} // namespace
