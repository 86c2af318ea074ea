// Entry point of a fuzz target in ordinary builds, where libFuzzer is not
// linked. It understands the part of libFuzzer's command line that the tests
// use, so that one command runs with either:
//
//   <target> [-runs=N] [-seed=S] [-max_len=L] [-artifact_prefix=P] <file or directory>...
//
// Every input file is run once (directories are read in name order, not
// recursively; a missing directory is skipped), then N inputs made by
// mutating them with a generator seeded by S. The mutations are the same on
// every run, so a failure here repeats. When an input fails (a sanitizer
// report, a crash or an abort) it is written to P + "crash-<hash>" first, to
// be kept beside the other regression inputs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run, kept where a dying process can still write it out.
const Bytes* current_input = nullptr;
char crash_path[4096] = "";

uint64_t fnv1a(const Bytes& data) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : data) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Async-signal-safe: only open, write and close.
void save_current_input() {
  if (current_input == nullptr || crash_path[0] == '\0') return;
  int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < current_input->size()) {
    ssize_t n = ::write(fd, current_input->data() + done, current_input->size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  static const char note[] = "\nregression driver: failing input written to ";
  (void)!::write(2, note, sizeof note - 1);
  (void)!::write(2, crash_path, std::strlen(crash_path));
  (void)!::write(2, "\n", 1);
}

void on_fatal_signal(int sig) {
  save_current_input();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

struct Options {
  long runs = 0;
  uint64_t seed = 1;
  size_t max_len = 1 << 16;
  std::string artifact_prefix;
  std::vector<std::string> paths;
};

bool flag_value(const char* arg, const char* name, std::string* value) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (flag_value(argv[i], "-runs", &value)) {
      options.runs = std::strtol(value.c_str(), nullptr, 10);
    } else if (flag_value(argv[i], "-seed", &value)) {
      options.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag_value(argv[i], "-max_len", &value)) {
      options.max_len = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag_value(argv[i], "-artifact_prefix", &value)) {
      options.artifact_prefix = value;
    } else if (argv[i][0] == '-') {
      // Other libFuzzer flags (-timeout, -dict, ...) mean nothing here.
    } else {
      options.paths.push_back(argv[i]);
    }
  }
  return options;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Bytes> read_inputs(const std::vector<std::string>& paths) {
  std::vector<Bytes> inputs;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) inputs.push_back(read_file(file));
    } else if (std::filesystem::is_regular_file(path, ec)) {
      inputs.push_back(read_file(path));
    }
  }
  return inputs;
}

// splitmix64: small, seedable and the same everywhere.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

// Bytes that matter to a Protocol Buffers decoder: field keys of every wire
// type, varint continuation, and the ends of the signed ranges.
constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x03, 0x07, 0x08, 0x0a, 0x10, 0x12, 0x1a,
                                    0x22, 0x7f, 0x80, 0xff, 0xfe, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b};

void mutate_once(Bytes& data, const std::vector<Bytes>& inputs, Random& rng, size_t max_len) {
  switch (rng.below(7)) {
    case 0:  // flip one bit
      if (!data.empty()) data[rng.below(data.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
      break;
    case 1:  // overwrite a byte with a telling value
      if (!data.empty()) data[rng.below(data.size())] = kInteresting[rng.below(sizeof kInteresting)];
      break;
    case 2: {  // insert a few bytes
      size_t at = rng.below(data.size() + 1);
      size_t n = 1 + rng.below(8);
      for (size_t i = 0; i < n; ++i) {
        uint8_t b = rng.below(2) ? kInteresting[rng.below(sizeof kInteresting)] : static_cast<uint8_t>(rng.next());
        data.insert(data.begin() + static_cast<long>(at), b);
      }
      break;
    }
    case 3: {  // erase a range
      if (data.empty()) break;
      size_t at = rng.below(data.size());
      size_t n = 1 + rng.below(std::min<size_t>(data.size() - at, 16));
      data.erase(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
      break;
    }
    case 4: {  // copy a range of the input over another place in it
      if (data.size() < 2) break;
      size_t from = rng.below(data.size());
      size_t n = 1 + rng.below(std::min<size_t>(data.size() - from, 32));
      Bytes piece(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + n));
      size_t to = rng.below(data.size() + 1);
      data.insert(data.begin() + static_cast<long>(to), piece.begin(), piece.end());
      break;
    }
    case 5:  // truncate
      if (!data.empty()) data.resize(rng.below(data.size()));
      break;
    case 6: {  // splice the tail of another input onto a prefix of this one
      const Bytes& other = inputs[rng.below(inputs.size())];
      size_t keep = rng.below(data.size() + 1);
      size_t from = rng.below(other.size() + 1);
      data.resize(keep);
      data.insert(data.end(), other.begin() + static_cast<long>(from), other.end());
      break;
    }
  }
  if (data.size() > max_len) data.resize(max_len);
}

void run_one(const Bytes& input, const std::string& artifact_prefix) {
  std::snprintf(crash_path, sizeof crash_path, "%scrash-%016llx", artifact_prefix.c_str(),
                static_cast<unsigned long long>(fnv1a(input)));
  current_input = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current_input = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  Options options = parse(argc, argv);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(save_current_input);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, on_fatal_signal);

  std::vector<Bytes> inputs = read_inputs(options.paths);
  const size_t kept = inputs.size();
  for (const Bytes& input : inputs) run_one(input, options.artifact_prefix);
  if (inputs.empty()) inputs.emplace_back();

  Random rng{options.seed};
  for (long i = 0; i < options.runs; ++i) {
    Bytes data = inputs[rng.below(inputs.size())];
    for (size_t n = 1 + rng.below(4); n > 0; --n) mutate_once(data, inputs, rng, options.max_len);
    run_one(data, options.artifact_prefix);
  }
  std::printf("%s: %zu kept inputs and %ld mutations ran without a fault\n", argv[0], kept, options.runs);
  return 0;
}
