/*
 * Parses the options of the bench command, makes sure the model sets they need exist, then times
 * one figure after another and prints each result as a key=value line. Bench's figure methods load
 * models, wrap the calls in closures and hand them to measure, which returns one Timing per
 * closure in the same order; releaseToPaste keeps its own clock because feeding the audio must not
 * count. The sets have to be in place before any figure runs, and peak memory comes from a second
 * process started on the same folder. Failures during the run surface as exceptions and become
 * exit status 1.
 */
#include "BenchCommand.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

#include "BenchModelSets.h"
#include "IntegerMatmulBound.h"
#include "asr/AsrManager.h"
#include "asr/DictationStream.h"
#include "audio/SpeechStart.h"
#include "runtime/Model.h"
#include "runtime/dnnl/PackedMatmul.h"
#include "shared/Error.h"
#include "store/AsrModels.h"
#include "testing/TestEnvironment.h"

// Handed to posix_spawn, so the peak-memory child runs with the same environment as this process.
extern char** environ;

namespace tessarine::cli {

namespace {

namespace fs = std::filesystem;
using ml::DataType;
using ml::DictionaryFeatureProvider;
using ml::MultiArray;
using ml::MultiArrayPtr;

// Goes to stdout for --help and to stderr behind the message of usageError. The option
// --peak-rss-child is accepted by parse but not listed here, since only spawnPeakRssChild passes
// it.
constexpr const char* kUsage =
    "Usage: tessarine bench [--models DIR] [--threads LIST] [--precisions LIST]\n"
    "                       [--figures LIST] [--formats LIST] [--repeat N] [--small]\n"
    "                       [--dictations LIST]\n"
    "\n"
    "Measures the recognition engine on full-size networks with random weights and\n"
    "prints one line per figure as key=value pairs, e.g.\n"
    "  figure=encoder precision=int8 audio_s=15 threads=2 ms=287.4 cpu_ms=566.0\n"
    "ms is the median wall time of the repeats, cpu_ms the process's CPU time\n"
    "(all threads) in the same run; us= is per step. The formats of a figure are\n"
    "timed in alternation, so their ratio holds under a changing load.\n"
    "\n"
    "  --models DIR      where the random model sets are kept between runs (written\n"
    "                    when missing; several GB at full size). Default: a\n"
    "                    temporary folder removed at the end\n"
    "  --threads LIST    thread counts, e.g. 1,2 (default: 1,2)\n"
    "  --precisions LIST encoder arithmetic: float32, bfloat16 (float32 weights,\n"
    "                    bfloat16 products), int8, int4 (default: all four);\n"
    "                    decoder and joint steps run float32 and int8\n"
    "  --figures LIST    encoder, decoder_step, joint_step, peak_rss, transcribe,\n"
    "                    release_to_paste (default: all but release_to_paste,\n"
    "                    which runs in real time)\n"
    "  --formats LIST    native (Tessarine's model kinds), mlprogram (the same\n"
    "                    weights as Core ML ML programs, written once by\n"
    "                    tools/model/write_mlprogram.py with /usr/bin/python3 and\n"
    "                    numpy; lines carry format=mlprogram) (default: both)\n"
    "  --repeat N        timed runs per figure (default: 3)\n"
    "  --small           tiny networks of the same kinds (checks the tool itself)\n"
    "  --dictations LIST seconds of the dictations of release_to_paste (default: 5,60)\n"
    "\n"
    "encoder: a 15 s window, full (audio_s=15) and holding a 3 s utterance\n"
    "(audio_s=3); with int8 also encoder_bound: the same call's 8-bit matrix\n"
    "products alone as bare oneDNN primitives (what the integer units allow), with\n"
    "encoder_ratio = native encoder / bound. joint_step int8: output=screened (4-bit\n"
    "screening, the 8-bit product for the rows that can win) and output=full.\n"
    "peak_rss: peak resident memory of a separate process that loads\n"
    "the 8-bit set and transcribes 15 s. transcribe: 15 s and 60 s recordings\n"
    "through the whole pipeline with the 8-bit set. release_to_paste: dictations fed\n"
    "in real time in 20 ms blocks, as the microphone delivers them, to the stream the\n"
    "application records into (voice-activity trim, windows recognised while the\n"
    "recording goes on); ms is the time from the last block to the final text\n"
    "(recognised=while_recording), next to recognising the same recording only after\n"
    "its end (recognised=after_release), with the 8-bit set.\n";

// The only names parse lets through. Bench compares these strings literally and lets float32 fall
// through to the last branch of its choices, so a name added here would silently be measured on
// the float32 set until the encoder and mlProgramPrecision know it.
const std::set<std::string> kPrecisions = {"float32", "bfloat16", "int8", "int4"};
const std::set<std::string> kFigures = {"encoder", "decoder_step", "joint_step", "peak_rss", "transcribe",
                                        "release_to_paste"};
/// release_to_paste runs in real time, so only when asked for.
const std::set<std::string> kDefaultFigures = {"encoder", "decoder_step", "joint_step", "peak_rss", "transcribe"};
const std::set<std::string> kFormats = {"native", "mlprogram"};

// Returns the exit status 2, so parse can pass the result on directly; a run that starts and then
// fails ends with 1 instead.
int usageError(const std::string& message) {
    std::fprintf(stderr, "tessarine bench: %s\n\n%s", message.c_str(), kUsage);
    return 2;
}

// Vectors keep the order and the repetitions of the command line, which matters for threads: the
// last entry is the count used for peak memory. The sets drop both, so the order of figures on the
// command line has no effect on the order in which they run.
struct Options {
    std::optional<fs::path> models;
    std::vector<int> threads = {1, 2};
    std::vector<std::string> precisions = {"float32", "bfloat16", "int8", "int4"};
    std::set<std::string> figures = kDefaultFigures;
    std::vector<int> dictations = {5, 60};
    std::set<std::string> formats = kFormats;
    int repeat = 3;
    bool small = false;
    bool peakRssChild = false;  // internal: the process whose peak memory is measured
};

// Empty items vanish, so "1,,2" gives two items and "," gives none; callers must check for an
// empty result themselves. Blanks are kept, so "1, 2" yields " 2", which positive then refuses.
std::vector<std::string> splitList(const std::string& value) {
    std::vector<std::string> items;
    std::istringstream in(value);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

// Accepts a whole decimal number from 1 up to the largest int. The check on end refuses trailing
// text such as "3x", ec catches overflow and text without digits, and the last test refuses 0 and
// negatives. Callers rely on the lower bound: measure needs at least one repeat to have a median.
std::optional<int> positive(const std::string& text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

// Gives either the options or the exit status to end with: 0 after --help, 2 after an error.
// Arguments are taken left to right and the first fault ends the parse, so --help behind a bad
// argument is not reached. When an option is given twice, the later value replaces the earlier
// one.
std::variant<Options, int> parse(const std::vector<std::string>& arguments) {
    Options o;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--small") {
            o.small = true;
            continue;
        }
        if (a == "--peak-rss-child") {
            o.peakRssChild = true;
            continue;
        }
        if (a != "--models" && a != "--threads" && a != "--precisions" && a != "--figures" && a != "--repeat" &&
            a != "--formats" && a != "--dictations") {
            return usageError("unknown argument '" + a + "'");
        }
        if (i + 1 >= arguments.size()) return usageError("missing value for " + a);
        // The increment consumes the value, and whatever stands there is taken as one: "--models
        // --small" names a folder called --small.
        const std::string& v = arguments[++i];
        if (a == "--models") {
            if (v.empty()) return usageError("empty folder for --models");
            o.models = fs::path(v);
        } else if (a == "--repeat") {
            const auto n = positive(v);
            if (!n) return usageError("--repeat needs a positive number, not '" + v + "'");
            o.repeat = *n;
        } else if (a == "--threads" || a == "--dictations") {
            std::vector<int>& counts = a == "--threads" ? o.threads : o.dictations;
            // Drops the default list first, so the given counts replace it instead of being added
            // to it.
            counts.clear();
            for (const std::string& item : splitList(v)) {
                const auto n = positive(item);
                if (!n) return usageError(a + " needs positive numbers, not '" + item + "'");
                counts.push_back(*n);
            }
            if (counts.empty()) return usageError(a + " needs at least one count");
        } else if (a == "--formats") {
            const std::vector<std::string> items = splitList(v);
            for (const std::string& item : items) {
                if (!kFormats.contains(item)) return usageError("unknown format '" + item + "'");
            }
            if (items.empty()) return usageError("--formats needs at least one name");
            o.formats = std::set<std::string>(items.begin(), items.end());
        } else {
            const bool precisions = a == "--precisions";
            const auto& known = precisions ? kPrecisions : kFigures;
            const std::vector<std::string> items = splitList(v);
            for (const std::string& item : items) {
                // Cuts the two dashes and the plural s from the option for the message:
                // "--precisions" has 12 characters, so substr(2, 9) leaves "precision". An option
                // handled in this branch therefore has to end in s.
                if (!known.contains(item)) return usageError("unknown " + a.substr(2, a.size() - 3) + " '" + item + "'");
            }
            if (items.empty()) return usageError(a + " needs at least one name");
            if (precisions) {
                o.precisions = items;
            } else {
                o.figures = std::set<std::string>(items.begin(), items.end());
            }
        }
    }
    return o;
}

// User plus system time of all threads of this process so far. Only differences between two calls
// mean anything, and with two busy threads such a difference can be about twice the wall time.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The two medians are taken separately, so with several repeats wall and cpu need not come from
// the same round.
struct Timing {
    double wall = 0.0;  // seconds, median over the repeats
    double cpu = 0.0;   // seconds, median over the repeats
};

/// Runs each of `works` once untimed (primitives and buffers are made then),
/// then `repeat` rounds in which each runs once in turn, so a change in the
/// machine's load during the measurement falls on all of them alike.
std::vector<Timing> measure(int repeat, const std::vector<std::function<void()>>& works) {
    // This pass is neither timed nor counted in repeat, so a figure with 3 repeats calls its work
    // 4 times.
    for (const auto& work : works) work();
    std::vector<std::vector<double>> wall(works.size()), cpu(works.size());
    for (int r = 0; r < repeat; ++r) {
        for (std::size_t w = 0; w < works.size(); ++w) {
            const auto start = std::chrono::steady_clock::now();
            // The CPU clock is read after the wall clock here and before it at the end, so the CPU
            // span lies within the wall span.
            const double cpuStart = cpuSeconds();
            works[w]();
            cpu[w].push_back(cpuSeconds() - cpuStart);
            wall[w].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    // Sorts in place, which is fine because the order of rounds is no longer needed. An even count
    // averages the middle two: 1, 2, 3, 10 gives 0.5 * (2 + 3) = 2.5. The vector must not be
    // empty.
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    };
    std::vector<Timing> timings;
    for (std::size_t w = 0; w < works.size(); ++w) timings.push_back({median(wall[w]), median(cpu[w])});
    return timings;
}

// For a figure with nothing to alternate against. One work gives exactly one Timing, so front()
// has an element.
Timing measure(int repeat, const std::function<void()>& work) { return measure(repeat, std::vector{work}).front(); }

// Flushes after each line, so results show up at once even through a pipe, and lines of this
// process and of the peak-memory child keep their order.
void emit(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Sets the first element only, so it suits shapes with a single element, such as {1} and {1, 1}.
MultiArrayPtr intArray(std::vector<std::int64_t> shape, std::int32_t value) {
    auto a = MultiArray::make(std::move(shape), DataType::int32);
    a->data<std::int32_t>()[0] = value;
    return a;
}

/// Deterministic values in ±scale that are not all alike.
MultiArrayPtr wavy(std::vector<std::int64_t> shape, float scale, int seed) {
    auto a = MultiArray::make(std::move(shape), DataType::float32);
    float* p = a->data<float>();
    // The index arithmetic runs in 64 bits, and the remainder keeps the argument of sin below
    // about 37000, where a float still resolves it. For i = 0 and seed = 1 the remainder is 104729
    // - 100003 = 4726. The same shape, scale and seed give the same values in each run, while
    // other seeds shift the pattern.
    for (std::int64_t i = 0; i < a->count(); ++i) {
        p[i] = scale * std::sin(0.37f * static_cast<float>((i * 7919 + seed * 104729) % 100003));
    }
    return a;
}

/// Speech-like test audio: a few drifting harmonics with a syllable envelope, plus noise.
std::vector<float> testAudio(double seconds) {
    // 16000 samples per second, so 15 s makes 240000 samples.
    const auto n = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> audio(n);
    // A fixed start makes the noise, and so the whole recording, the same in each run, which keeps
    // timings comparable.
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double pitch = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t);
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * M_PI * pitch * h * t) / h;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
        noise = noise * 1664525u + 1013904223u;
        // Uses the upper 24 bits, as the low bits of such a generator repeat quickly. Dividing by
        // 2^24 gives [0, 1), and shifting and scaling makes that a hiss within ±0.01.
        const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
        // The four harmonics add up to at most 1 + 1/2 + 1/3 + 1/4, about 2.08, so a sample stays
        // within about ±0.43 and cannot clip.
        audio[i] = static_cast<float>(0.2 * envelope * v + hiss);
    }
    return audio;
}

/// Something the voice-activity check takes for speech, for the dictation
/// figure: syllables of a few harmonics shaped by two formants that change from
/// syllable to syllable, a rising and falling pitch, short pauses, some hiss.
std::vector<float> spokenAudio(double seconds) {
    const auto n = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> audio(n);
    std::uint32_t random = 2463534242u;
    // A xorshift generator scaled to [0, 1). Its state must not start at zero, because zero would
    // map to itself for ever. The fixed start makes each recording of a given length identical.
    auto next = [&random] {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        return static_cast<double>(random) / 4294967296.0;
    };
    std::size_t i = 0;
    double phase = 0;
    while (i < n) {
        // A syllable lasts 0.12 to 0.26 s, about 1920 to 4160 samples, and a pause 0.02 to 0.07 s.
        // Since length is never 0, the outer loop always advances and the division by length below
        // is defined.
        const auto length = static_cast<std::size_t>((0.12 + 0.14 * next()) * 16000);
        const auto pause = static_cast<std::size_t>((0.02 + 0.05 * next()) * 16000);
        const double f1 = 300 + 500 * next(), f2 = 900 + 1600 * next();
        const double f1End = 300 + 500 * next(), f2End = 900 + 1600 * next();
        const double pitch = 110 + 60 * next();
        for (std::size_t k = 0; k < length && i < n; ++k, ++i) {
            const double x = static_cast<double>(k) / static_cast<double>(length);
            const double formant1 = f1 + (f1End - f1) * x, formant2 = f2 + (f2End - f2) * x;
            const double f0 = pitch * (1.0 + 0.15 * std::sin(M_PI * x));
            // The phase is summed sample by sample and carried across syllables, so a change of
            // pitch bends the wave without a jump. Computing it from time and the current pitch
            // would not give that.
            phase += 2.0 * M_PI * f0 / 16000.0;
            double v = 0;
            // Adds every harmonic below 4000 Hz, so their number depends on the pitch: at 110 Hz
            // the last is the 36th, at 3960 Hz.
            for (int h = 1; h * f0 < 4000; ++h) {
                const double f = h * f0;
                // Each formant is a bell curve over frequency. A harmonic right on formant1 gets
                // weight 1 from it, one 120 Hz away about 0.37; the second formant is wider and
                // peaks at 0.6.
                const double weight = std::exp(-std::pow((f - formant1) / 120.0, 2)) +
                                      0.6 * std::exp(-std::pow((f - formant2) / 180.0, 2));
                v += weight * std::sin(h * phase);
            }
            // The half sine over x starts and ends the syllable near zero, so it joins the pause
            // without a click. The hiss stays within ±0.002, the same level as in the pauses.
            audio[i] = static_cast<float>(0.25 * std::sin(M_PI * x) * v + (next() - 0.5) * 0.004);
        }
        // Advances the same i as the syllable loop. Both loops also stop at n, so the last
        // syllable or pause is cut to fit the buffer.
        for (std::size_t k = 0; k < pause && i < n; ++k, ++i) audio[i] = static_cast<float>((next() - 0.5) * 0.004);
    }
    return audio;
}

// The load array starts at zero, so load1 reads 0.00 if getloadavg delivers nothing. The CPU
// features are asked of the running machine, not taken from the build flags.
std::string machineLine() {
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    const bool vnni = __builtin_cpu_supports("avx512vnni");
    return "figure=machine cpus=" + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " load1=" + fixed(load[0], 2) +
           " avx512_vnni=" + (vnni ? "yes" : "no") +
           " native_bf16=" + (ml::dnnl_rt::cpuHasNativeBFloat16() ? "yes" : "no");
}

// Holds one method per figure. Methods that compare formats build one closure per entry of
// formats(), and measure returns timings in that order, so timings[f] belongs to formats()[f];
// building the closures in another order would mislabel the lines. Models are loaded inside each
// figure method before the clock starts, so load time is in no result.
class Bench {
public:
    Bench(const Options& options, const BenchModelSets& sets) : o_(options), sets_(sets) {}

    /// Whether the ML-program sets are there to measure (see BenchModelSets).
    void enableMlPrograms(bool available) { mlPrograms_ = available; }

    // Every figure measures its formats in alternation (see measure): the ratio of
    // an ML program to its native kind is only fair under the same load.

    void encoder() const {
        const std::int64_t window = 1501;  // mel frames of 15 s
        const MultiArrayPtr mel = wavy({1, sets_.melBins(), window}, 1.0f, 1);
        for (const std::string& precision : o_.precisions) {
            // The 4-bit encoder is a file of its own within the quantised set; int8 shares the
            // plain file name with float32 and differs only by the folder.
            const std::string file = precision == "int4" ? "EncoderInt4.mlmodelc" : "Encoder.mlmodelc";
            for (const int threads : o_.threads) {
                ml::ModelConfiguration config;
                config.threadCount = threads;
                // Uses the same weight files as float32; only the arithmetic of the products
                // changes.
                if (precision == "bfloat16") config.floatCompute = ml::FloatCompute::bfloat16;
                std::vector<ml::ModelPtr> models;
                for (const std::string& format : formats()) {
                    const fs::path set = format == "native" ? (precision == "int4" || precision == "int8" ? sets_.quantisedSet()
                                                                                                          : sets_.float32Set())
                                                            : sets_.mlProgramSet(mlProgramPrecision(precision));
                    models.push_back(ml::Model::load(set / file, config));
                }
                for (const int seconds : {15, 3}) {
                    // 100 mel frames per second plus one: 15 s gives 1501, the full window, and 3
                    // s gives 301. The mel array keeps its 1501 frames in both cases and only
                    // mel_length changes, so the 3 s line shows what a mostly empty window costs.
                    const std::int32_t valid = seconds * 100 + 1;
                    DictionaryFeatureProvider in({{"mel", mel}, {"mel_length", intArray({1}, valid)}});
                    std::vector<std::function<void()>> works;
                    // The closures hold in by reference, which works because measure finishes with
                    // them before this round of the loop ends.
                    for (const ml::ModelPtr& model : models) works.emplace_back([&in, model] { model->prediction(in); });
                    const std::vector<Timing> timings = measure(o_.repeat, works);
                    for (std::size_t f = 0; f < timings.size(); ++f) {
                        emit("figure=encoder" + formatKey(formats()[f]) + " precision=" + precision + " audio_s=" +
                             std::to_string(seconds) + " window_s=15 threads=" + std::to_string(threads) +
                             " ms=" + fixed(timings[f].wall * 1e3, 1) + " cpu_ms=" + fixed(timings[f].cpu * 1e3, 1));
                    }
                    // formats() puts native first, so in this branch timings.front() is the native
                    // encoder. The bound is timed afterwards on its own, not in alternation with
                    // the encoder.
                    if (precision == "int8" && formats().front() == "native") emitEncoderBound(seconds * 100 + 1, seconds, threads, timings.front().wall);
                }
            }
        }
    }

    void decoderStep() const {
        const std::int64_t h = sets_.decoderWidth(), layers = sets_.decoderLayers();
        // Owns everything one format needs for its steps. The runs sit behind unique_ptr because
        // the closures keep plain pointers to them, and those must stay valid while the vector of
        // runs grows.
        struct Run {
            ml::ModelPtr model;
            MultiArrayPtr target;
            DictionaryFeatureProvider in, out;
            ml::PredictionOptions options;
        };
        for (const std::string& precision : stepPrecisions()) {
            for (const int threads : o_.threads) {
                std::vector<std::unique_ptr<Run>> runs;
                std::vector<std::function<void()>> works;
                const int steps = stepCount();
                for (const std::string& format : formats()) {
                    auto run = std::make_unique<Run>();
                    run->model = ml::Model::load(setFor(precision, format) / "Decoder.mlmodelc", configuration(threads));
                    auto hState = MultiArray::make({layers, 1, h}, DataType::float32);
                    auto cState = MultiArray::make({layers, 1, h}, DataType::float32);
                    run->target = intArray({1, 1}, 7);
                    run->in = DictionaryFeatureProvider({{"targets", run->target}, {"target_length", intArray({1}, 1)},
                                                         {"h_in", hState}, {"c_in", cState}});
                    // The arrays given as h_in and c_in are also named as the backings of h_out
                    // and c_out, so the loop has no line that carries the state from one step to
                    // the next. Nothing resets them between rounds either, so later rounds go on
                    // from the state the earlier ones left.
                    run->options.outputBackings = {{"decoder", MultiArray::make({1, h, 1}, DataType::float32)},
                                                   {"h_out", hState},
                                                   {"c_out", cState}};
                    works.emplace_back([r = run.get(), steps] {
                        for (int s = 0; s < steps; ++s) {
                            // Rewrites the token in place, cycling through 0 to 19, so the input
                            // provider need not be rebuilt inside the timed loop.
                            r->target->data<std::int32_t>()[0] = s % 20;
                            r->model->prediction(r->in, r->options, r->out);
                        }
                    });
                    runs.push_back(std::move(run));
                }
                const std::vector<Timing> timings = measure(o_.repeat, works);
                for (std::size_t f = 0; f < timings.size(); ++f) {
                    emitStep("decoder_step", formats()[f], precision, threads, timings[f], steps);
                }
            }
        }
    }

    // Times the joint network on four prepared inputs that all formats share. Each 8-bit run is
    // done twice, once per screening mode, and each mode loads its models anew because the mode is
    // part of the configuration.
    void jointStep() const {
        // Each step changes one side, as decoding does (a new frame after a
        // blank, a new prediction after a token), so one projection is new.
        const MultiArrayPtr frames[] = {wavy({1, sets_.encoderWidth(), 1}, 1.0f, 1),
                                        wavy({1, sets_.encoderWidth(), 1}, 1.0f, 2)};
        // Four different seeds, so the two frames differ from each other and so do the two
        // predictions; with equal contents a step would have nothing new to compute.
        const MultiArrayPtr predictions[] = {wavy({1, sets_.decoderWidth(), 1}, 0.5f, 3),
                                             wavy({1, sets_.decoderWidth(), 1}, 0.5f, 4)};
        std::vector<DictionaryFeatureProvider> inputs;
        for (int s = 0; s < 4; ++s) {
            // frame, prediction: (0,0) (1,0) (1,1) (0,1): one side changes per step
            const int f = (s == 1 || s == 2) ? 1 : 0, p = s >= 2 ? 1 : 0;
            inputs.push_back(DictionaryFeatureProvider({{"encoder_step", frames[f]}, {"decoder_step", predictions[p]}}));
        }
        struct Run {
            ml::ModelPtr model;
            DictionaryFeatureProvider out;
            ml::PredictionOptions options;
        };
        for (const std::string& precision : stepPrecisions()) {
          // The 8-bit output layer both screened and in full (see ml::JointScreening).
          const std::vector<ml::JointScreening> outputs =
              precision == "int8" ? std::vector{ml::JointScreening::screened, ml::JointScreening::full}
                                  : std::vector{ml::JointScreening::automatic};
          for (const ml::JointScreening output : outputs) {
            const std::string label = precision + (output == ml::JointScreening::screened ? " output=screened"
                                                   : output == ml::JointScreening::full   ? " output=full"
                                                                                          : "");
            for (const int threads : o_.threads) {
                std::vector<std::unique_ptr<Run>> runs;
                std::vector<std::function<void()>> works;
                const int steps = stepCount();
                ml::ModelConfiguration config = configuration(threads);
                config.jointScreening = output;
                for (const std::string& format : formats()) {
                    auto run = std::make_unique<Run>();
                    run->model = ml::Model::load(setFor(precision, format) / "JointDecisionv3.mlmodelc", config);
                    // One-element arrays made before the timing, which every step of this run
                    // names again for its outputs.
                    run->options.outputBackings = {{"token_id", MultiArray::make({1, 1, 1}, DataType::int32)},
                                                   {"token_prob", MultiArray::make({1, 1, 1}, DataType::float32)},
                                                   {"duration", MultiArray::make({1, 1, 1}, DataType::int32)}};
                    works.emplace_back([r = run.get(), &inputs, steps] {
                        // The cycle also closes cleanly: after (0,1) at s = 3 comes (0,0) at s =
                        // 4, where again only the prediction changes. The closure refers to
                        // inputs, which outlives all runs of this method.
                        for (int s = 0; s < steps; ++s) r->model->prediction(inputs[s % 4], r->options, r->out);
                    });
                    runs.push_back(std::move(run));
                }
                const std::vector<Timing> timings = measure(o_.repeat, works);
                for (std::size_t f = 0; f < timings.size(); ++f) {
                    // ML programs compute their joint as the program says, screened or not.
                    emitStep("joint_step", formats()[f], formats()[f] == "native" ? label : precision, threads,
                             timings[f], steps);
                }
            }
          }
        }
    }

    // Loads the models once per thread count and times only the transcription. Without a second
    // format to alternate with, it uses the single-work form of measure.
    void transcribe() const {
        for (const int threads : o_.threads) {
            AsrManager manager(ASRConfig::defaults(), loadQuantisedSet(threads));
            for (const int seconds : {15, 60}) {
                const std::vector<float> audio = testAudio(seconds);
                const Timing t = measure(o_.repeat, [&] {
                    // A fresh decoder state for each run, so no repeat continues from the text of
                    // the one before. Making it is part of the measured time.
                    TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
                    manager.transcribe(audio, state);
                });
                // rtfx is seconds of audio per second of work: 60 s done in 1.5 s prints 40.0.
                emit("figure=transcribe precision=int8 audio_s=" + std::to_string(seconds) + " threads=" +
                     std::to_string(threads) + " ms=" + fixed(t.wall * 1e3, 1) + " cpu_ms=" + fixed(t.cpu * 1e3, 1) +
                     " rtfx=" + fixed(seconds / t.wall, 1));
            }
        }
    }

    // Compares the wait after the last block for two ways of recognising the same recording. It
    // does not use measure, because the wall time there would include the real-time feed. That
    // feed makes it slow: a 60 s dictation with 3 repeats takes at least 180 s for each thread
    // count.
    void releaseToPaste() const {
        const VoiceActivityDetector voiceActivity;
        for (const int threads : o_.threads) {
            AsrManager manager(ASRConfig::defaults(), loadQuantisedSet(threads));
            const AsrModels models = *manager.models();
            for (const int seconds : o_.dictations) {
                // Takes spokenAudio rather than testAudio because both ways first look for speech
                // in the recording; if none is found they throw, which ends the whole command with
                // status 1.
                const std::vector<float> audio = spokenAudio(seconds);
                const std::span<const float> recording(audio);
                struct Run {
                    double ms = 0;
                    std::size_t backgroundChunks = 0;
                    std::size_t speechSamples = 0;
                };
                // As the application did before: everything after the release.
                auto afterRelease = [&] {
                    // The clock starts before the speech search, so ms covers trimming and
                    // recognising alike. Only the speech range goes to the manager, and its length
                    // is reported as speech_s.
                    const auto released = std::chrono::steady_clock::now();
                    const std::optional<SampleRange> speech = speechBounds(voiceActivity, recording);
                    if (!speech) throw std::runtime_error("the voice-activity check found no speech in the test audio");
                    TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
                    manager.transcribe(recording.subspan(speech->begin, speech->size()), state);
                    return Run{millisecondsSince(released), 0, speech->size()};
                };
                auto whileRecording = [&] {
                    DictationStream stream(manager.config(), models, voiceActivity);
                    // Blocks for the length of the recording while the stream works on what it has
                    // received. The clock must start after this call, since only the time after
                    // the last block is the user's wait.
                    feedInRealTime(stream, recording);
                    const auto released = std::chrono::steady_clock::now();
                    const std::optional<SampleRange> speech = stream.speechIn(recording);
                    if (!speech) throw std::runtime_error("the voice-activity check found no speech in the test audio");
                    TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
                    stream.recognise(manager, recording.subspan(speech->begin, speech->size()), state);
                    // The number of finished chunks is printed as background_windows; the other
                    // way always reports 0.
                    return Run{millisecondsSince(released), stream.chunks().finishedChunkCount(), speech->size()};
                };
                afterRelease();  // primitives and buffers are made here
                std::vector<Run> streamed, whole;
                // The two ways take turns, so a change in load reaches both.
                for (int r = 0; r < o_.repeat; ++r) {
                    streamed.push_back(whileRecording());
                    whole.push_back(afterRelease());
                }
                for (auto* runs : {&streamed, &whole}) {
                    std::sort(runs->begin(), runs->end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
                    // Picks one real run instead of averaging, so that ms, speech length and
                    // window count belong together. With an even number of repeats it is the
                    // slower of the middle two: the third of 4.
                    const Run& median = (*runs)[runs->size() / 2];
                    emit("figure=release_to_paste precision=int8 audio_s=" + std::to_string(seconds) + " threads=" +
                         std::to_string(threads) + " recognised=" + (runs == &streamed ? "while_recording" : "after_release") +
                         " ms=" + fixed(median.ms, 1) + " speech_s=" + fixed(median.speechSamples / 16000.0, 2) +
                         " background_windows=" + std::to_string(median.backgroundChunks));
                }
            }
        }
    }

    /// In the child process: load the 8-bit set, transcribe 15 s, report the peak.
    void peakRssHere() const {
        // The parent passes a single thread count, the last of its own list, so back() is that
        // one.
        const int threads = o_.threads.back();
        {
            // Loads the quantised set and no other, so no float32 weights add to the peak.
            AsrManager manager(ASRConfig::defaults(), loadQuantisedSet(threads));
            TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
            manager.transcribe(testAudio(15), state);
        }
        // The figure read is a high-water mark, so releasing the manager first does not lower it.
        emit("figure=peak_rss precision=int8 audio_s=15 threads=" + std::to_string(threads) +
             " mb=" + fixed(static_cast<double>(peakResidentKiB()) / 1024.0, 1));
    }

private:
    // The precisions the decoder and joint steps run in, always in the order float32, int8 and
    // without repetitions, whatever the command line says: "int4,int8,float32" gives float32,
    // int8, and "int4" alone gives int8. runBenchCommand repeats this rule when it lists the ML
    // programs to prepare, so the two must change together.
    std::vector<std::string> stepPrecisions() const {
        std::vector<std::string> p;
        for (const char* name : {"float32", "int8"}) {
            if (std::find(o_.precisions.begin(), o_.precisions.end(), name) != o_.precisions.end()) p.push_back(name);
        }
        return p.empty() ? std::vector<std::string>{"int8"} : p;
    }
    fs::path setFor(const std::string& precision, const std::string& format) const {
        if (format == "mlprogram") return sets_.mlProgramSet(mlProgramPrecision(precision));
        return precision == "float32" ? sets_.float32Set() : sets_.quantisedSet();
    }
    /// The ML-program set holding the weights of a native precision (float32
    /// weights are written as fp16, as a converter does).
    static std::string mlProgramPrecision(const std::string& precision) {
        return precision == "int8" || precision == "int4" ? precision : "float16";
    }
    // Native comes first, which the encoder bound relies on. The ML programs appear only once
    // enableMlPrograms has been given true, so that call has to come before the first figure.
    std::vector<std::string> formats() const {
        std::vector<std::string> f;
        if (o_.formats.contains("native")) f.push_back("native");
        if (o_.formats.contains("mlprogram") && mlPrograms_) f.push_back("mlprogram");
        return f;
    }
    // Native lines carry no format key; only the others name theirs.
    static std::string formatKey(const std::string& format) { return format == "native" ? "" : " format=" + format; }
    static ml::ModelConfiguration configuration(int threads) {
        ml::ModelConfiguration config;
        config.threadCount = threads;
        return config;
    }
    // A single step is too short to time well, so one timed work is this many steps and emitStep
    // divides by the same number.
    int stepCount() const { return o_.small ? 50 : 1000; }
    /// The 8-bit encoder's matrix products alone, as bare oneDNN primitives, and
    /// the native encoder's time as a multiple of it.
    void emitEncoderBound(std::int64_t melFrames, int seconds, int threads, double encoderSeconds) const {
        // At least three repeats even with --repeat 1, as the ratio below divides by this time.
        // The products are sized for the valid frames only, so the 3 s case is compared with 301
        // frames, not the full window.
        const IntegerBound bound =
            timeIntegerProducts(encoderProducts(sets_.encoderSize(), melFrames), threads, std::max(3, o_.repeat));
        // An encoder of 0.3 s over a bound of 0.2 s prints encoder_ratio=1.500, that is, half as
        // much time again as the bare products.
        emit("figure=encoder_bound precision=int8 audio_s=" + std::to_string(seconds) + " threads=" +
             std::to_string(threads) + " ms=" + fixed(bound.seconds * 1e3, 3) + " gmac=" + fixed(bound.macs * 1e-9, 3) +
             " gmac_per_s=" + fixed(bound.macs * 1e-9 / bound.seconds, 1) +
             " encoder_ratio=" + fixed(encoderSeconds / bound.seconds, 3));
    }
    void emitStep(const char* figure, const std::string& format, const std::string& precision, int threads, const Timing& t,
                  int steps) const {
        // The timing covers all steps of one work in seconds: 0.05 s over 1000 steps gives 50.0
        // us.
        emit(std::string("figure=") + figure + formatKey(format) + " precision=" + precision + " threads=" + std::to_string(threads) +
             " us=" + fixed(t.wall * 1e6 / steps, 1) + " cpu_us=" + fixed(t.cpu * 1e6 / steps, 1));
    }
    // Starts from the library's default configuration and changes only the thread count, unlike
    // configuration(), which starts from a plain ModelConfiguration.
    AsrModels loadQuantisedSet(int threads) const {
        ml::ModelConfiguration config = AsrModels::defaultConfiguration();
        config.threadCount = threads;
        return AsrModels::load(sets_.quantisedSet(), config, AsrModelVersion::v3, CorvelEncoderPrecision::int8);
    }
    static double millisecondsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    /// 20 ms blocks, each handed over when the microphone would have delivered it.
    static void feedInRealTime(DictationStream& stream, std::span<const float> recording) {
        // 20 ms at 16000 samples per second.
        constexpr std::size_t kBlock = 320;
        const auto begin = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < recording.size(); at += kBlock) {
            const std::size_t end = std::min(recording.size(), at + kBlock);
            // Waits for the moment the last sample of the block would have been recorded: the
            // first block ends at sample 320, so it is due after 320 * 1000000 / 16000 = 20000 us.
            // Times count from begin, so the time append takes does not add up over the blocks; if
            // it overruns, the next waits are shorter or none until the feed has caught up.
            std::this_thread::sleep_until(begin + std::chrono::microseconds(end * 1000000 / 16000));
            stream.append(recording.subspan(at, end - at));
        }
    }
    static long peakResidentKiB() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            // The line reads like "VmHWM:   123456 kB". stol skips the blanks after the colon and
            // stops before the unit, which is why the result is in KiB.
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    // Both are references, so the options and the sets must outlive the Bench; runBenchCommand
    // declares them before it.
    const Options& o_;
    const BenchModelSets& sets_;
    bool mlPrograms_ = false;
};

/// Runs this program again as `bench --peak-rss-child` on the same sets, so the
/// peak is that of a process that did nothing but transcribe. Its line goes
/// straight to our standard output.
bool spawnPeakRssChild(const fs::path& models, const Options& o) {
    // The argument strings must be complete before argv is built, since argv points into them and
    // a later addition could move them. The child writes no sets itself, so the folder must
    // already be filled, and it measures only the last thread count.
    std::vector<std::string> args = {"tessarine", "bench", "--peak-rss-child", "--models", models.string(),
                                      "--threads", std::to_string(o.threads.back())};
    if (o.small) args.emplace_back("--small");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Pushes out what is still buffered here, so that it stands before the child's line on the
    // shared output.
    std::fflush(stdout);
    pid_t pid = -1;
    // /proc/self/exe starts the very binary that is running, whatever the path or the name in
    // args[0]. Passing no file actions leaves the child our standard output.
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // A signal can interrupt the wait; without the retry the child's status would be lost and the
    // run taken for something it was not.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, for example for lack of memory, counts as failed just like one
    // with a non-zero status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Returns 0 when all figures were taken, 1 when a run failed and 2 for bad arguments. The figures
// run in the fixed order below, and lines already printed stay valid if a later figure fails.
int runBenchCommand(const std::vector<std::string>& arguments) {
    const std::variant<Options, int> parsed = parse(arguments);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const Options& o = std::get<Options>(parsed);

    // Declared outside the try block so the folder lasts through all figures, including the child
    // process that reads it. It stays empty when --models names a folder, which is therefore kept.
    std::optional<testing::TempDir> temporary;
    fs::path folder;
    if (o.models) {
        folder = *o.models;
    } else {
        temporary.emplace();
        folder = temporary->path();
    }
    try {
        const BenchModelSets sets(folder, o.small);
        Bench bench(o, sets);
        // The child leaves before ensure and the machine line: preparing sets would raise the very
        // peak it is to report, and its output is to be the one peak_rss line.
        if (o.peakRssChild) {
            bench.peakRssHere();
            return 0;
        }
        // bfloat16 counts as well because it reads the float32 weights; int8 and int4 read the
        // quantised set.
        const bool float32 = std::any_of(o.precisions.begin(), o.precisions.end(),
                                         [](const std::string& p) { return p == "float32" || p == "bfloat16"; });
        sets.ensure(float32);
        if (o.formats.contains("mlprogram")) {
            std::vector<std::string> wanted;
            const bool encoder = o.figures.contains("encoder");
            const bool steps = o.figures.contains("decoder_step") || o.figures.contains("joint_step");
            // Collects only the ML programs the chosen figures will load. int4 and bfloat16 matter
            // for the encoder alone, since stepPrecisions drops them, while float32 and bfloat16
            // share the float16 program.
            for (const std::string& p : o.precisions) {
                if (p == "int8" && (encoder || steps)) wanted.push_back("int8");
                if (p == "int4" && encoder) wanted.push_back("int4");
                if ((p == "float32" || p == "bfloat16") && (encoder || (steps && p == "float32"))) wanted.push_back("float16");
            }
            const bool stepSet = std::any_of(o.precisions.begin(), o.precisions.end(),
                                             [](const std::string& p) { return p == "int8" || p == "float32"; });
            // With --precisions int4 --figures joint_step the loop adds nothing, yet
            // stepPrecisions falls back to int8, so that program is asked for here.
            if (steps && !stepSet) wanted.push_back("int8");  // the steps' default precision
            // unique removes only neighbouring duplicates, hence the sort. float32 and bfloat16
            // together, for example, ask for float16 twice.
            std::sort(wanted.begin(), wanted.end());
            wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
            // When the programs cannot be had, the figures go on with the native format if it was
            // asked for.
            bench.enableMlPrograms(sets.ensureMlPrograms(wanted));
        }
        emit(machineLine());
        if (o.figures.contains("encoder")) bench.encoder();
        if (o.figures.contains("decoder_step")) bench.decoderStep();
        if (o.figures.contains("joint_step")) bench.jointStep();
        // Runs after the sets are ensured, as the child expects to find them. A failure ends the
        // command here, so transcribe and release_to_paste are not run.
        if (o.figures.contains("peak_rss") && !spawnPeakRssChild(folder, o)) {
            std::fprintf(stderr, "tessarine bench: the peak-memory run failed\n");
            return 1;
        }
        if (o.figures.contains("transcribe")) bench.transcribe();
        if (o.figures.contains("release_to_paste")) bench.releaseToPaste();
        emit(machineLine());  // the load again: figures taken under changing load are suspect
    } catch (...) {
        std::fprintf(stderr, "tessarine bench: %s\n", describe(std::current_exception()).c_str());
        return 1;
    }
    return 0;
}

}  // namespace tessarine::cli
