// "-batch" driven as a pipeline drives it, a question at a time, each answer
// awaited before the next question is written; and "-tcgrab" against
// "-framegrab" at the unit "-tc2qt" finds.
#include "movie/movie.h"
#include "movie/boxes.h"
#include "movie/sample_table.h"
#include "picture/frame_request.h"
#include "modes/tcmap.h"
#include "support/files.h"
#include "support/hostile_movies.h"
#include "support/movie_builder.h"
#include "support/png_reference.h"
#include "support/limits.h"
#include "support/run_program.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "timecode/timecode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace mb = testmovie;
using testrun::run;

using testrun::fixture;
using testrun::readFile;

namespace {

const std::string kFetchstamp = FETCHSTAMP_BIN;

// The program's own answer to one question, as a command line gives it.
std::string answerOf(const std::vector<std::string>& args) {
    const auto r = run(kFetchstamp, args);
    return r.status == 0 ? r.out : "ERROR " + std::to_string(r.status);
}

// A batch on two pipes. ask() writes a question and waits for its answer, at
// most a few seconds: an answer held back until more input comes (or until
// the end of input) fails the case instead of hanging it.
class Batch {
public:
    // `before`: a program that runs it, with its arguments (prlimit).
    explicit Batch(const std::string& movie, std::vector<std::string> before = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> words = std::move(before);
        for (const std::string& w : {kFetchstamp, std::string("-batch"), movie}) words.push_back(w);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const std::string program = words.front();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // SIGPIPE at its default, whatever the test runs with.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t deflt;
        sigemptyset(&deflt);
        sigaddset(&deflt, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &deflt);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        const int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        questions_ = in[1];
        answers_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start " + program);
        // A batch gone away must fail the case, not end the test by SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
    }
    ~Batch() {
        closeQuestions();
        closeAnswers();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The answer line, without its line end; nullopt when none came in time.
    std::optional<std::string> ask(const std::string& question) {
        write(question);
        return answer();
    }
    void write(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(questions_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += size_t(n);
        }
    }
    std::optional<std::string> answer(int timeoutMs = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (const size_t lf = pending_.find('\n'); lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{answers_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, int(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = read(answers_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, size_t(n));
        }
    }
    // Everything written after the last answer, up to the end of output.
    std::string rest() {
        char buf[4096];
        for (ssize_t n; (n = read(answers_, buf, sizeof buf)) > 0;) pending_.append(buf, size_t(n));
        return std::exchange(pending_, {});
    }
    void closeQuestions() {
        if (questions_ >= 0) close(std::exchange(questions_, -1));
    }
    void closeAnswers() {
        if (answers_ >= 0) close(std::exchange(answers_, -1));
    }
    // The exit status, -1 for a signal, -2 when it had not ended in time.
    int status(int timeoutMs = 20000) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(10000);
        }
        return -2;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int questions_ = -1, answers_ = -1;
    std::string pending_;
};

// 25 fps from 00:00:00:00, 4 s at time scale 600; no picture.
mb::Movie timecodeMovie() {
    mb::Movie m;
    m.tracks.push_back(mb::timecodeTrack(mb::kNdf25, 0, 100 * 100));
    m.duration = 2400;
    return m;
}

}  // namespace

// Every question answered as its mode answers it on the command line, each
// error as that mode's code, a line that asks nothing as ERROR 1; and the
// batch goes on after each.
TEST(Batch, AnswersEachLineAsItsModeDoes) {
    testrun::TempDir dir;
    const std::string movie = dir.file("tc.mov");
    timecodeMovie().writeFile(movie);
    struct Case {
        std::string line;
        std::string answer;
        std::vector<std::string> same;  // the command line that answers the same; empty: none
    };
    const Case cases[] = {
        {"qt2tc 1.5", "00:00:01:12", {"-qt2tc", movie, "1.5"}},
        {"qt2tc 99", "00:00:03:24", {"-qt2tc", movie, "99"}},
        {"qt2tc abc", "00:00:00:00", {"-qt2tc", movie, "abc"}},
        {"qt2tc ", "00:00:00:00", {"-qt2tc", movie, ""}},
        {"tc2qt 00:00:01:12", "1.480000", {"-tc2qt", movie, "00:00:01:12"}},
        {"tc2qt 00:00:00:45", "1.800000", {"-tc2qt", movie, "00:00:00:45"}},
        {"tc2qt 00:00:01:12 and more", "1.480000", {"-tc2qt", movie, "00:00:01:12 and more"}},
        {"tc2qt 0:0", "ERROR 4", {"-tc2qt", movie, "0:0"}},
        {"tc2qt 01:00:00:00", "ERROR 5", {"-tc2qt", movie, "01:00:00:00"}},
        {"tcproperties", "25.00 NDF 00:00:00:00 00:00:03:24", {"-tcproperties", movie}},
        {"tcproperties ignored words", "25.00 NDF 00:00:00:00 00:00:03:24", {}},
        // No picture in this movie: nothing saved, the grab's code.
        {"framegrab 1 " + dir.file("f.png"), "ERROR 6", {"-framegrab", movie, "1", dir.file("f.png")}},
        {"tcgrab 00:00:01:00 " + dir.file("f.png"),
         "ERROR 6",
         {"-tcgrab", movie, "00:00:01:00", dir.file("f.png")}},
        {"tcgrab 0:0 " + dir.file("f.png"), "ERROR 4", {}},
        {"tcgrab 01:00:00:00 " + dir.file("f.png"), "ERROR 5", {}},
        // CRLF input: the CR is part of the line end.
        {"qt2tc 2\r", "00:00:02:00", {}},
        {"tc2qt 00:00:02:00\r", "2.000000", {}},
        // Lines that ask nothing.
        {"", "ERROR 1", {}},
        {"qt2tc", "ERROR 1", {}},
        {"qt2tc1", "ERROR 1", {}},
        {"QT2TC 1", "ERROR 1", {}},
        {"-qt2tc 1", "ERROR 1", {}},
        {" qt2tc 1", "ERROR 1", {}},
        {"tcpropertiesx", "ERROR 1", {}},
        {"framegrab 1", "ERROR 1", {}},
        {"tcgrab 00:00:01:00", "ERROR 1", {}},
        {"quit", "ERROR 1", {}},
        // A path would end at the NUL, naming another file.
        {std::string("framegrab 1 ") + dir.file("g.png") + '\0' + "x", "ERROR 1", {}},
        {std::string("qt2tc 1\0", 8), "ERROR 1", {}},
    };
    Batch batch(movie);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        EXPECT_EQ(batch.ask(c.line + "\n"), c.answer);
        if (!c.same.empty()) {
            EXPECT_EQ(answerOf(c.same), c.answer);
        }
    }
    EXPECT_FALSE(fs::exists(dir.file("f.png")));
    EXPECT_FALSE(fs::exists(dir.file("g.png")));
    // The last line needs no line end; the end of input ends the batch.
    batch.write("qt2tc 3");
    batch.closeQuestions();
    EXPECT_EQ(batch.answer(), "00:00:03:00");
    EXPECT_EQ(batch.rest(), "");
    EXPECT_EQ(batch.status(), 0);
}

TEST(Batch, MovieErrorsAnswerAsTheModesDo) {
    testrun::TempDir dir;
    // A movie without a timecode track: 3, and a grab of no picture 6.
    mb::Movie noTimecode;
    noTimecode.tracks.push_back(mb::soundTrack(8000, 10, 800));
    noTimecode.writeFile(dir.file("sound.mov"));
    Batch batch(dir.file("sound.mov"));
    for (const char* line : {"qt2tc 0", "tc2qt 00:00:00:00", "tcproperties"})
        EXPECT_EQ(batch.ask(std::string(line) + "\n"), "ERROR 3") << line;
    EXPECT_EQ(batch.ask("tcgrab 00:00:00:00 " + dir.file("f.png") + "\n"), "ERROR 3");

    // A movie that does not open: ERROR 2 at once, no question read.
    std::ofstream(dir.file("not.mov")) << "not a movie";
    for (const std::string& path : {dir.file("not.mov"), dir.file("missing.mov")}) {
        Batch none(path);
        EXPECT_EQ(none.status(), 2) << path;
        EXPECT_EQ(none.rest(), "ERROR 2") << path;
    }
}

// "tcmap" answers the map's document on one line: its line ends (white
// space between tokens in JSON) as spaces, the last one the answer's own.
TEST(Batch, TheMapIsOneLine) {
    testrun::TempDir dir;
    const std::string movie = dir.file("tc.mov");
    timecodeMovie().writeFile(movie);
    auto opened = movie::Movie::open(movie);
    ASSERT_TRUE(opened);
    std::string document = tcmapMode(*opened).text;
    ASSERT_FALSE(document.empty());
    ASSERT_EQ(document.back(), '\n');
    document.pop_back();
    std::replace(document.begin(), document.end(), '\n', ' ');
    Batch batch(movie);
    EXPECT_EQ(batch.ask("tcmap\n"), document);
    EXPECT_EQ(batch.ask("qt2tc 1\n"), "00:00:01:00");
}

// A line too long to hold is refused after its end has been read, whatever
// its length, and the next line is answered; the batch holds no more of it
// than its bound.
TEST(Batch, ALineTooLongIsErrorOne) {
    testrun::TempDir dir;
    const std::string movie = dir.file("tc.mov");
    timecodeMovie().writeFile(movie);
    Batch batch(movie);
    // At the bound a path is no file (name too long): the grab's 6, not 1.
    const std::string longest = "framegrab 1 " + std::string(64 * 1024 - 12, 'x');
    EXPECT_EQ(batch.ask(longest + "\n"), "ERROR 6");
    EXPECT_EQ(batch.ask(longest + "x\n"), "ERROR 1");
    // Several MiB, written while the batch reads: one answer.
    const std::string chunk(1 << 20, 'y');
    batch.write("qt2tc 1 ");
    for (int i = 0; i < 8; ++i) batch.write(chunk);
    EXPECT_EQ(batch.ask("\nqt2tc 2\n"), "ERROR 1");
    EXPECT_EQ(batch.answer(), "00:00:02:00");
    // The last line too long, without a line end.
    batch.write(chunk);
    batch.closeQuestions();
    EXPECT_EQ(batch.answer(), "ERROR 1");
    EXPECT_EQ(batch.status(), 0);
}

// A movie file cut short between two questions: the answer that reads past
// its new end gives its mode's read error, and so does every later one (the
// file is marked), never a signal; the batch still ends with status 0.
TEST(Batch, AFileCutShortAnswersItsModesReadError) {
    testrun::TempDir dir;
    const std::string movie = dir.file("spread.mov");
    const mb::Movie m = mb::spreadSamples(1u << 16, 1u << 20, mb::Spread::alternating);
    m.writeFile(movie);
    Batch batch(movie);
    ASSERT_EQ(batch.ask("qt2tc 1.5\n"), "00:00:00:12");
    // the movie box (its chunk offsets) and the samples after the first MiB gone
    ASSERT_EQ(::truncate(movie.c_str(), off_t(m.layout().at("moov").offset + 4096)), 0);
    EXPECT_EQ(batch.ask("tc2qt 02:00:00:00\n"), "ERROR 3");  // shown nowhere: 5 on the whole file
    EXPECT_EQ(batch.ask("qt2tc 60000\n"), "ERROR 3");
    EXPECT_EQ(batch.ask("qt2tc 1.5\n"), "ERROR 3");
    EXPECT_EQ(batch.ask("tcgrab 00:00:00:00 " + dir.file("f.png") + "\n"), "ERROR 6");
    EXPECT_EQ(batch.ask("tcmap\n"), "ERROR 2");  // as "-tcmap" says it
    EXPECT_EQ(batch.ask("nothing\n"), "ERROR 1");
    batch.closeQuestions();
    EXPECT_EQ(batch.status(), 0);
}

// A reader gone away ends the batch at its next answer, status 0 as at the
// end of input, not by SIGPIPE.
TEST(Batch, AReaderGoneAwayEndsItQuietly) {
    testrun::TempDir dir;
    const std::string movie = dir.file("tc.mov");
    timecodeMovie().writeFile(movie);
    Batch batch(movie);
    EXPECT_EQ(batch.ask("qt2tc 1\n"), "00:00:01:00");
    batch.closeAnswers();
    batch.write("qt2tc 2\n");  // standard input stays open
    EXPECT_EQ(batch.status(), 0);
}

// Short of memory, each answer is the right one or its mode's code, every
// line gets one, and the batch ends with status 0 (or, where even the movie
// does not open, ERROR 2 at once): one answer out of memory is not the end.
TEST(Batch, ShortOfMemoryEachAnswerIsRightOrItsModesCode) {
    if (testrun::kSanitized) GTEST_SKIP() << "an address-space limit and the sanitizers' shadow memory do not mix";
    testrun::TempDir dir;
    const std::string movie = fixture("frag25.mov");
    const std::string png = dir.file("grab.png");
    struct Question {
        std::string line, right, error;
    };
    const Question questions[] = {
        {"tcproperties", "25.00 NDF 01:00:00:00 01:00:03:24", "ERROR 3"},
        {"framegrab 1.5 " + png, "", "ERROR 6"},
        {"qt2tc 1", "01:00:01:00", "ERROR 3"},
        {"tcgrab 01:00:01:00 " + png, "", "ERROR 6"},
        {"tc2qt 01:00:02:00", "2.000000", "ERROR 3"},
        {"tcmap", "", ""},
        {"qt2tc 2", "01:00:02:00", "ERROR 3"},
    };
    int tried = 0;
    for (uint64_t kib : {200000, 50000, 20000, 10000, 5000, 3000, 2000}) {
        const testrun::Limits limits{.cpuSeconds = 10, .addressSpaceKiB = kib};
        if (testrun::runLimited(kFetchstamp, {}, limits).out != "ERROR 1") continue;  // does not start
        ++tried;
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        Batch batch(movie, {"/usr/bin/prlimit", "--as=" + std::to_string(kib << 10), "--"});
        bool opened = true;
        for (const Question& q : questions) {
            const auto answer = batch.ask(q.line + "\n");
            if (!answer && &q == questions) {
                opened = false;
                break;
            }
            ASSERT_TRUE(answer) << q.line;
            // The map's text is the other mode's: only that it answers.
            if (q.line != "tcmap") {
                EXPECT_TRUE(*answer == q.right || *answer == q.error) << q.line << ": " << *answer;
            }
        }
        batch.closeQuestions();
        if (!opened) {
            EXPECT_EQ(batch.rest(), "ERROR 2");
            EXPECT_EQ(batch.status(), 2);
        } else {
            EXPECT_EQ(batch.status(), 0);
        }
        fs::remove(png);
    }
    EXPECT_GT(tried, 0) << "no limit let the program start";
}

// The picture module is loaded at the first grab, not before (questions of
// timecode alone never load FFmpeg), and grabs to names with spaces.
TEST(Batch, GrabsLoadThePictureModuleOnlyWhenAsked) {
    testrun::TempDir dir;
    const std::string movie = fixture("grab-h264.mov");
    const auto moduleMapped = [](pid_t pid) {
        return readFile("/proc/" + std::to_string(pid) + "/maps").find("fetchstamp-picture") != std::string::npos;
    };
    Batch batch(movie);
    EXPECT_EQ(batch.ask("qt2tc 1\n"), "00:00:01:00");
    EXPECT_EQ(batch.ask("tc2qt 00:00:01:00\n"), "1.000000");
    EXPECT_FALSE(moduleMapped(batch.pid()));
    const std::string spaced = dir.file("a  frame .png");
    EXPECT_EQ(batch.ask("framegrab 1.5 " + spaced + "\n"), "");
    EXPECT_TRUE(moduleMapped(batch.pid()));
    EXPECT_EQ(batch.ask("tcgrab 00:00:01:12 " + dir.file("by timecode.png") + "\n"), "");
    EXPECT_EQ(batch.ask("framegrab 9 " + dir.file("missing/f.png") + "\n"), "ERROR 6");
    EXPECT_EQ(batch.ask("qt2tc 2\n"), "00:00:02:00");
    batch.closeQuestions();
    EXPECT_EQ(batch.status(), 0);

    // Byte for byte what the command line writes.
    ASSERT_EQ(run(kFetchstamp, {"-framegrab", movie, "1.5", dir.file("cli.png")}).status, 0);
    EXPECT_EQ(readFile(spaced), readFile(dir.file("cli.png")));
    ASSERT_EQ(run(kFetchstamp, {"-tcgrab", movie, "00:00:01:12", dir.file("cli-tc.png")}).status, 0);
    EXPECT_EQ(readFile(dir.file("by timecode.png")), readFile(dir.file("cli-tc.png")));
}

// ---- -tcgrab ----------------------------------------------------------------------

namespace {

// The frame index coded in the grab fixtures' pictures: bit k is the red
// channel at the centre of cell k of a 4x4 grid.
int frameIndex(const pngref::Picture& png) {
    int index = 0;
    for (int k = 0; k < 16; ++k) {
        const uint32_t x = (2 * (k % 4) + 1) * png.width / 8;
        const uint32_t y = (2 * (k / 4) + 1) * png.height / 8;
        if (png.rows[y][x * png.channels()] > 128) index |= 1 << k;
    }
    return index;
}

// At 10^7 units a second: timecode frame k of 29.97 fps starts at unit
// T(k) = ceil(k * 1001 * 10^7 / 30000), and "-tc2qt" prints a microsecond
// above it (six decimals cannot name T). The picture's frame k starts one
// unit after T(k): the grab at T shows frame k - 1, one at the printed
// seconds frame k. The pictures are grab-mjpeg.mov's 20 intra frames.
constexpr int64_t kFineScale = 10'000'000;
constexpr int kFrames = 20;
int64_t timecodeStart(int64_t k) { return (k * 1001 * kFineScale + 30000 - 1) / 30000; }

void writeFineMovie(const std::string& path) {
    auto source = movie::Movie::open(fixture("grab-mjpeg.mov"));
    ASSERT_TRUE(source);
    const movie::Track* track = picture::firstEnabledVideoTrack(*source);
    ASSERT_TRUE(track);
    auto samples = movie::PictureSamples::of(*source, *track);
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->count(), uint64_t(kFrames));
    const std::string bytes = readFile(fixture("grab-mjpeg.mov"));

    mb::Track v;
    v.handlerType = mb::fourcc("vide");
    v.handlerName = "VideoHandler";
    v.mediaTimeScale = uint32_t(kFineScale);
    v.width = 128 << 16;
    v.height = 48 << 16;
    for (int j = 0; j < kFrames; ++j) {
        auto s = samples->at(uint64_t(j));
        ASSERT_TRUE(s);
        if (j == 0) {
            auto entry = movie::descriptionEntry(samples->table().descriptions(), s->description);
            ASSERT_TRUE(entry);
            mb::Bytes e;
            for (std::byte b : *entry) e.push_back(uint8_t(b));
            v.sampleDescriptions = {e};
        }
        v.samples.emplace_back(bytes.begin() + long(s->offset), bytes.begin() + long(s->offset + s->size));
        const int64_t from = j == 0 ? 0 : timecodeStart(j) + 1;
        const int64_t to = timecodeStart(j + 1) + 1;
        v.stts.push_back({1, uint32_t(to - from)});
    }
    mb::Movie m;
    m.timeScale = uint32_t(kFineScale);
    m.tracks.push_back(mb::timecodeTrack({0, 30000, 1001, 30}, 0, kFrames * 1001));
    m.tracks.push_back(v);
    m.duration = timecodeStart(kFrames) + 1;
    m.writeFile(path);
}

std::optional<pngref::Picture> grabbed(const std::string& path) {
    return pngref::decode(readFile(path), pngref::Depth::AsStored);
}

}  // namespace

// The grab at exactly the unit "-tc2qt" finds, which its six decimals do not
// name: pixel for pixel "-framegrab" at that unit, and another frame than
// "-framegrab" at the printed seconds.
TEST(Tcgrab, GrabsAtTheExactUnitNotItsSixDecimals) {
    testrun::TempDir dir;
    const std::string movie = dir.file("fine.mov");
    writeFineMovie(movie);
    if (HasFatalFailure()) return;
    for (int k : {1, 2, 4, 5, 13, 19}) {
        const std::string label = "00:00:00:" + std::string(k < 10 ? "0" : "") + std::to_string(k);
        SCOPED_TRACE(label);
        const int64_t T = timecodeStart(k);
        ASSERT_NE(T % 10, 0) << "six decimals would name T";
        const auto printed = run(kFetchstamp, {"-tc2qt", movie, label});
        ASSERT_EQ(printed.status, 0);
        ASSERT_GT(secondsToUnits(doubleValue(printed.out), TimeScale(kFineScale)), T);

        const auto r = run(kFetchstamp, {"-tcgrab", movie, label, dir.file("tc.png")});
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(r.status, 0);
        // T as seconds with all seven decimals: exactly unit T.
        char exact[32];
        std::snprintf(exact, sizeof exact, "%lld.%07lld", (long long)(T / kFineScale), (long long)(T % kFineScale));
        ASSERT_EQ(run(kFetchstamp, {"-framegrab", movie, exact, dir.file("exact.png")}).status, 0);
        ASSERT_EQ(run(kFetchstamp, {"-framegrab", movie, printed.out, dir.file("printed.png")}).status, 0);

        const auto tc = grabbed(dir.file("tc.png")), atT = grabbed(dir.file("exact.png")),
                   atPrinted = grabbed(dir.file("printed.png"));
        ASSERT_TRUE(tc && atT && atPrinted);
        EXPECT_EQ(tc->width, atT->width);
        EXPECT_EQ(tc->rows, atT->rows);
        EXPECT_EQ(frameIndex(*tc), k - 1);
        EXPECT_EQ(frameIndex(*atPrinted), k);
    }
}

// Errors in the order of "-tc2qt" (3, 4, 5), then the grab's 6; none saves a file.
TEST(Tcgrab, ErrorsComeInTheOrderOfTc2qtThenTheGrab) {
    testrun::TempDir dir;
    const std::string timecodeOnly = dir.file("tc.mov");
    timecodeMovie().writeFile(timecodeOnly);
    const std::string pictureOnly = fixture("grab-cut.mov");
    const std::string both = fixture("grab-h264.mov");
    const std::string out = dir.file("f.png");
    struct Case {
        std::vector<std::string> args;
        std::string printed;
    };
    const Case cases[] = {
        {{"-tcgrab", pictureOnly, "bad", out}, "ERROR 3"},
        {{"-tcgrab", pictureOnly, "00:00:00:00", out}, "ERROR 3"},
        {{"-tcgrab", both, "bad", out}, "ERROR 4"},
        {{"-tcgrab", both, "00:01:00:00", out}, "ERROR 5"},
        {{"-tcgrab", timecodeOnly, "00:00:01:00", out}, "ERROR 6"},
        {{"-tcgrab", both, "00:00:01:00", dir.file("missing/f.png")}, "ERROR 6"},
        {{"-tcgrab", both, "00:00:01:00"}, "ERROR 1"},
        {{"-tcgrab", dir.file("missing.mov"), "bad", out}, "ERROR 2"},
    };
    for (const Case& c : cases) {
        const auto r = run(kFetchstamp, c.args);
        EXPECT_EQ(r.out, c.printed) << testing::PrintToString(c.args);
        EXPECT_EQ("ERROR " + std::to_string(r.status), c.printed);
        EXPECT_FALSE(fs::exists(out));
    }
}
