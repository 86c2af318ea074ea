"""C++ constants are named kCamel: tools/checks/constant_names.py fails on one in UPPER_CASE."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "tools", "checks", "constant_names.py")

# Each file holds one kind of declaration; `names` are the constants the check
# must report, in order, and a file with none must pass whole.
CASES = {
    "src/game/stats.h": (
        "#pragma once\ninline constexpr int32_t GUNNER_DAMAGE = 7;\ninline constexpr int32_t kUnitCap = 50;\n",
        [(2, "GUNNER_DAMAGE", "kGunnerDamage")]),
    "src/game/random_source.h": (
        "class RandomSource {\n  static constexpr int BUFFER_WORDS = 64;\n  static const int LANES;\n};\n"
        "const int RandomSource::LANES = 4;\n",
        [(2, "BUFFER_WORDS", "kBufferWords"), (3, "LANES", "kLanes"), (5, "LANES", "kLanes")]),
    "src/bindings/controller_internal.h": (
        "extern const MethodTable QUERY_TABLE;\ninline constexpr const char* UNKNOWN_ID =\n    \"Unknown id\";\n",
        [(1, "QUERY_TABLE", "kQueryTable"), (2, "UNKNOWN_ID", "kUnknownId")]),
    "src/bindings/controller_actions.cpp": (
        "constexpr BuildKind BARRIER{EntityKind::BARRIER, \"barrier\"};\n"
        "const BuildKind* const BUILD_KINDS[] = {&kGunner};\n"
        "int f() {\n  static const std::array<std::pair<const char*, int>, 2>\n      TABLE = {};\n"
        "  constexpr int32_t SCAN_REACH = 6;\n  return 0;\n}\n",
        [(1, "BARRIER", "kBarrier"), (2, "BUILD_KINDS", "kBuildKinds"), (5, "TABLE", "kTable"),
         (6, "SCAN_REACH", "kScanReach")]),
    "tests/game/geometry_test.cpp": (
        "TEST(Geometry, Far) {\n  constexpr int32_t MAX = 1;\n}\n",
        [(2, "MAX", "kMax")]),
    # What keeps its capitals: enumerators, macros (even one whose body
    # declares a constant), a name in a comment or a string, the uses of an
    # enumerator or a macro in a constant's initializer, a member function
    # marked const, and Protocol Buffers' generated files.
    "src/game_map/codes.h": (
        "enum class EntityKind : uint8_t { GUNNER, BARRIER };\nenum Parameter { SEED, PARAMETER_NB };\n"
        "#define VELIM_LIMIT 3\n#define VELIM_TABLE(x) \\\n  constexpr int TABLE_##x = 1;\n"
        "// constexpr int OLD_NAME = 1;\n/* const int OTHER_NAME = 2; */\n"
        "constexpr const char* kText = \"const int QUOTED_NAME = 3\";\n"
        "constexpr EntityKind kFirst = EntityKind::GUNNER;\nconstexpr int kNb = PARAMETER_NB + VELIM_LIMIT;\n"
        "struct Cell {\n  int size() const { return VALUES[0]; }\n  const Cell& at(int i) const;\n};\n"
        "const auto [A, B] = pair();\n",
        []),
    "src/formats/velim.pb.h": ("static constexpr int kIdFieldNumber = 1;\nconstexpr int GENERATED_NAME = 1;\n", []),
    "tools/outside.cpp": ("constexpr int NOT_IN_THE_ENGINE = 1;\n", []),
}


def check(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class ConstantNames(unittest.TestCase):
    def test_the_tree_names_its_constants_in_kcamel(self):
        done = check(SOURCE)
        self.assertEqual((done.returncode, done.stdout), (0, ""))

    def test_each_upper_case_constant_is_named_with_its_file_line_and_new_name(self):
        with tempfile.TemporaryDirectory() as root:
            for name, (text, _) in CASES.items():
                path = pathlib.Path(root, name)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            done = check(root)
        self.assertEqual(done.returncode, 1, done.stdout)
        expected = sorted(f"{name}:{line}: the constant {old} is named in UPPER_CASE; constants are kCamel ({new})"
                          for name, (_, found) in CASES.items() for line, old, new in found)
        self.assertEqual(sorted(done.stdout.splitlines()), expected)


if __name__ == "__main__":
    unittest.main()
