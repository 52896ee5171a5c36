// Loading tokenizer folders: the special tokens and flags of the configuration files, and typed
// errors for folders that cannot be read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "support/Fixtures.h"

namespace tokenizers {
namespace {

using Json = nlohmann::json;
using testing::folderOf;
using testing::TempFolder;
using testing::tokenizerNamed;

// Parses the fixture anew on each call, so a test can edit its copy without touching another's.
Json wordLevelDocument() {
  std::ifstream in(folderOf("wordlevel") / "tokenizer.json");
  return Json::parse(in);
}

TEST(LoadingTest, SpecialTokensOfTheRealFolders) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    // An empty value means the folder must report no such token, as opposed to an empty string.
    Opt bos, eos, unk, pad;
  };
  const Case cases[] = {
      {"qwen3", std::nullopt, "<|im_end|>", std::nullopt, "<|endoftext|>"},
      {"llama3", "<|begin_of_text|>", "<|end_of_text|>", std::nullopt, std::nullopt},
      {"llama3_1", "<|begin_of_text|>", "<|eot_id|>", std::nullopt, std::nullopt},
      {"gemma3", "<bos>", "<end_of_turn>", "<unk>", "<pad>"},
      {"gptoss", "<|startoftext|>", "<|return|>", std::nullopt, "<|endoftext|>"},
      {"deepseek_v3", "<｜begin▁of▁sentence｜>", "<｜end▁of▁sentence｜>", std::nullopt,
       "<｜end▁of▁sentence｜>"},
      {"llama2", "<s>", "</s>", "<unk>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer& t = tokenizerNamed(c.name);
    EXPECT_EQ(t.bosToken(), c.bos);
    EXPECT_EQ(t.eosToken(), c.eos);
    EXPECT_EQ(t.unknownToken(), c.unk);
    EXPECT_EQ(t.padToken(), c.pad);
  }
}

TEST(LoadingTest, SpecialTokensMapOverridesTheConfiguration) {
  TempFolder folder;
  folder.write("tokenizer.json", wordLevelDocument().dump());
  folder.write("tokenizer_config.json", R"({"bos_token": "<s>", "eos_token": "</s>"})");
  // The end token stands in both files and the map's value wins, here read from the content of an
  // object. The beginning token, missing from the map, keeps its configured value. The unknown
  // token comes from the map alone, and the pad token is in neither.
  folder.write("special_tokens_map.json",
               R"({"eos_token": {"content": "<pad>", "lstrip": false}, "unk_token": "<unk>"})");
  const Tokenizer t = Tokenizer::fromFolder(folder.path());
  EXPECT_EQ(t.bosToken(), "<s>");
  EXPECT_EQ(t.eosToken(), "<pad>");
  EXPECT_EQ(t.unknownToken(), "<unk>");
  EXPECT_EQ(t.padToken(), std::nullopt);
}

TEST(LoadingTest, AddBosAndEosFlagsDecideTheSpecialTokensAdded) {
  const Tokenizer& plain = tokenizerNamed("wordlevel");
  // The words are encoded without special tokens, so the table below needs to list just the ids
  // added around them.
  const auto words = plain.encode("hello world", false);
  struct Case {
    const char* config;
    std::vector<std::int64_t> before, after;
  };
  // Without flags the file's own post-processor decides. Once a flag is given, the flags decide:
  // with add_bos_token alone the closing 2 disappears, although the file's processor would add it.
  // A flag whose token is not configured adds nothing, and the file's processor does not return in
  // its place.
  const Case cases[] = {
      {R"({})", {0}, {2}},  // the file's RobertaProcessing
      {R"({"bos_token": "<s>", "eos_token": "</s>", "add_bos_token": true, "add_eos_token": true})",
       {0},
       {2}},
      {R"({"bos_token": "<s>", "eos_token": "</s>", "add_bos_token": false, "add_eos_token": true})",
       {},
       {2}},
      {R"({"bos_token": "<s>", "add_bos_token": true})", {0}, {}},
      {R"({"add_bos_token": true})", {}, {}},  // no bos token to add
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    TempFolder folder;
    folder.write("tokenizer.json", wordLevelDocument().dump());
    folder.write("tokenizer_config.json", c.config);
    // Builds the expected ids as before, words, after. For the third row that is the words
    // followed by 2.
    std::vector<std::int64_t> expected = c.before;
    expected.insert(expected.end(), words.begin(), words.end());
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(Tokenizer::fromFolder(folder.path()).encode("hello world", true), expected);
  }
}

// One way to spoil a folder and the error it must give. The message is compared as a prefix
// because some errors go on with a path or with details from the parser.
struct BrokenCase {
  const char* name;
  std::function<void(TempFolder&)> make;
  std::string message;  // what() begins with it
  // Selects the expected type: UnsupportedComponentError when true, a plain TokenizerLoadError
  // when false.
  bool unsupported = false;
};

// Starts from a document that loads and applies one edit, so the error can be traced to that edit.
std::string withDocument(const std::function<void(Json&)>& edit) {
  Json document = wordLevelDocument();
  edit(document);
  return document.dump();
}

TEST(LoadingTest, BrokenFoldersGiveTypedErrors) {
  const BrokenCase cases[] = {
      {"no tokenizer.json", [](TempFolder&) {}, "No tokenizer.json in "},
      {"tokenizer.json a symlink loop",
       [](TempFolder& f) {
         // The link's target is its own name, resolved inside the folder, so opening it runs in a
         // circle. The expected message ends with the system's text for that error.
         std::filesystem::create_symlink("tokenizer.json", f.path() / "tokenizer.json");
       },
       "tokenizer.json cannot be read: Too many levels of symbolic links"},
      {"truncated tokenizer.json",
       [](TempFolder& f) { f.write("tokenizer.json", R"({"model": {"type": "BPE", "vocab": {)"); },
       "tokenizer.json cannot be read: "},
      {"not an object", [](TempFolder& f) { f.write("tokenizer.json", "[1, 2]"); },
       "tokenizer.json is not an object"},
      {"no model", [](TempFolder& f) { f.write("tokenizer.json", "{}"); },
       "tokenizer.json has no model"},
      {"unknown model type",
       [](TempFolder& f) {
         // The type is well formed but unknown, which makes this an unsupported component and not
         // a malformed file.
         f.write("tokenizer.json", withDocument([](Json& s) { s["model"]["type"] = "Foo"; }));
       },
       "Unsupported tokenizer model type \"Foo\"", true},
      {"unknown normalizer",
       [](TempFolder& f) {
         f.write("tokenizer.json", withDocument([](Json& s) {
                   s["normalizer"] = {{"type", "Fancy"}};
                 }));
       },
       "Unsupported normalizer type \"Fancy\"", true},
      {"bad regex",
       [](TempFolder& f) {
         f.write("tokenizer.json", withDocument([](Json& s) {
                   s["pre_tokenizer"] = {{"type", "Split"},
                                         {"pattern", {{"Regex", "(unclosed"}}},
                                         {"behavior", "Isolated"}};
                 }));
       },
       "Invalid regular expression \"(unclosed\""},
      {"unknown split behavior",
       [](TempFolder& f) {
         f.write("tokenizer.json", withDocument([](Json& s) {
                   s["pre_tokenizer"] = {
                       {"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}};
                 }));
       },
       "Unknown split behavior \"Sideways\""},
      {"vocab id of the wrong type",
       [](TempFolder& f) {
         // The id is the string "1". It must be refused, not converted to a number.
         f.write("tokenizer.json",
                 withDocument([](Json& s) { s["model"]["vocab"]["hello"] = "1"; }));
       },
       "WordLevel vocab id of \"hello\" is not an integer"},
      {"vocab of the wrong type",
       [](TempFolder& f) {
         f.write("tokenizer.json", withDocument([](Json& s) { s["model"]["unk_token"] = 5; }));
       },
       "\"unk_token\" is not a string"},
      {"vocab id out of range",
       [](TempFolder& f) {
         // 1 << 40 is 1099511627776. It is a valid JSON integer, so it passes the type check and
         // has to be stopped by the range check.
         f.write("tokenizer.json",
                 withDocument([](Json& s) { s["model"]["vocab"]["hello"] = 1ll << 40; }));
       },
       "Token id 1099511627776 is out of range"},
      {"merge outside the vocabulary",
       [](TempFolder& f) {
         // Both halves of the merge are in the vocabulary, but their result "ab" is not. Merges
         // are numbered from 1 in the message.
         f.write("tokenizer.json", R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1},
                                                  "merges": ["a b"]}})");
       },
       "BPE merge 1 (\"a\", \"b\") uses a token outside the vocabulary"},
      // Long lists are looked up in chunks: the first bad merge is named, whichever chunk ends
      // first.
      {"merges outside the vocabulary deep in a long list",
       [](TempFolder& f) {
         // Starts with "q", the right half of every good merge below.
         Json vocab = {{"q", 0}};
         Json merges = Json::array();
         for (int i = 0; i < 70000; ++i) {
           std::string part = "p";
           part += std::to_string(i);
           // The right side of an assignment is evaluated first, so size() is taken before the new
           // key goes in and the ids have no gaps: "q" is 0, "p0" is 1, "p0q" is 2.
           vocab[part] = static_cast<int>(vocab.size());
           std::string merge = part;
           // append changes the string in place, so merge is reset to the bare part before the
           // merge text is built from it.
           vocab[merge.append("q")] = static_cast<int>(vocab.size());
           merge = part;
           // Two merges name "zz", which is not in the vocabulary. The one at index 30000 must be
           // reported, as merge 30001, even if the part of the list holding index 50000 is
           // finished earlier.
           merges.push_back(merge.append(i == 30000 || i == 50000 ? " zz" : " q"));
         }
         f.write("tokenizer.json",
                 Json{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}.dump());
       },
       "BPE merge 30001 (\"p30000\", \"zz\") uses a token outside the vocabulary"},
      {"malformed merge",
       [](TempFolder& f) {
         // The vocabulary holds all that a merge of "a" and "b" needs, so the extra space and
         // third part are what is refused.
         f.write("tokenizer.json", R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2},
                                                  "merges": ["a b c"]}})");
       },
       "BPE merge 1 is not two tokens separated by one space"},
      {"template ids of the wrong type",
       [](TempFolder& f) {
         f.write("tokenizer.json", withDocument([](Json& s) {
                   s["post_processor"] = Json::parse(R"({"type": "TemplateProcessing",
                       "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}],
                       "special_tokens": {"<s>": {"id": "<s>", "ids": "zero"}}})");
                 }));
       },
       "TemplateProcessing ids are not a list"},
      {"special token name of the wrong type",
       [](TempFolder& f) {
         // A name of the wrong type has no message of its own here. It is reported under the
         // general "malformed" text, and still as a typed load error.
         f.write("tokenizer.json", withDocument([](Json& s) {
                   s["post_processor"] = Json::parse(R"({"type": "TemplateProcessing",
                       "single": [{"SpecialToken": {"id": 5, "type_id": 0}}]})");
                 }));
       },
       "tokenizer.json is malformed: "},
      {"added token without id",
       [](TempFolder& f) {
         f.write("tokenizer.json", withDocument([](Json& s) {
                   s["added_tokens"] = Json::parse(R"([{"content": "<x>"}])");
                 }));
       },
       "An added token lacks \"id\""},
      {"unknown token not in the vocabulary",
       [](TempFolder& f) {
         // The model names no unknown token, yet the message speaks of "[UNK]": WordPiece falls
         // back to that name and requires it in the vocabulary.
         f.write("tokenizer.json", withDocument([](Json& s) {
                   s["model"] = Json::parse(R"({"type": "WordPiece", "vocab": {"a": 0}})");
                 }));
       },
       "WordPiece unknown token \"[UNK]\" is not in the vocabulary"},
      {"broken tokenizer_config.json",
       [](TempFolder& f) {
         // The tokenizer.json is intact, so the error must come from the configuration file.
         f.write("tokenizer.json", wordLevelDocument().dump());
         f.write("tokenizer_config.json", R"({"chat_template": )");
       },
       "tokenizer_config.json cannot be read: "},
      {"tokenizer_config.json not an object",
       [](TempFolder& f) {
         f.write("tokenizer.json", wordLevelDocument().dump());
         f.write("tokenizer_config.json", R"(["chat_template"])");
       },
       "tokenizer_config.json is not an object"},
      {"special_tokens_map.json not an object",
       [](TempFolder& f) {
         // The content is valid JSON, a lone string, so parsing succeeds and the check for an
         // object must catch it.
         f.write("tokenizer.json", wordLevelDocument().dump());
         f.write("special_tokens_map.json", "\"<s>\"");
       },
       "special_tokens_map.json is not an object"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    c.make(folder);
    try {
      Tokenizer::fromFolder(folder.path());
      // Not fatal, so one folder that loads by mistake does not hide the results of the rows after
      // it.
      ADD_FAILURE() << "loaded";
    } catch (const UnsupportedComponentError& e) {
      // The handler that runs shows which type was thrown, and the flag must agree with it. The
      // same holds for the handler below with the flag reversed.
      EXPECT_TRUE(c.unsupported);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    } catch (const TokenizerLoadError& e) {
      EXPECT_FALSE(c.unsupported);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
}

TEST(LoadingTest, HandMadeBrokenFolders) {
  try {
    Tokenizer::fromFolder(folderOf("broken_json"));
    FAIL() << "loaded";
  } catch (const UnsupportedComponentError&) {
    FAIL() << "wrong type";
  } catch (const TokenizerLoadError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("tokenizer.json cannot be read: ")) << e.what();
  }
  try {
    // Lenient loading does not help here: an unknown normalizer or decoder can be left out, but
    // the model cannot.
    Tokenizer::fromFolder(folderOf("unknown_model"), false);
    FAIL() << "loaded";
  } catch (const UnsupportedComponentError& e) {
    EXPECT_STREQ(e.what(), "Unsupported tokenizer model type \"Hypothetical\"");
  }
}

TEST(LoadingTest, LenientLoadingLeavesUnknownComponentsAndBrokenConfigurationOut) {
  TempFolder folder;
  folder.write(
      "tokenizer.json", withDocument([](Json& s) {
        // The unknown step is put beside a known one to show that leniency drops the single step
        // and not the whole sequence.
        s["normalizer"] = Json::parse(
            R"({"type": "Sequence", "normalizers": [{"type": "Fancy"}, {"type": "Lowercase"}]})");
        s["decoder"] = {{"type", "Mystery"}};
      }));
  folder.write("tokenizer_config.json", "{ not json");
  // Strict loading of the same folder must fail, which proves that the lenient call below has
  // something to overlook.
  EXPECT_THROW(Tokenizer::fromFolder(folder.path(), true), UnsupportedComponentError);
  const Tokenizer t = Tokenizer::fromFolder(folder.path(), false);
  // Equal ids show that the Lowercase step survived. The missing chat template shows that the
  // unreadable configuration was passed over.
  EXPECT_EQ(t.encode("HELLO", false), tokenizerNamed("wordlevel").encode("hello", false));
  EXPECT_FALSE(t.hasChatTemplate());
}

TEST(LoadingTest, WordLevelWithoutUnknownTokenRefusesUnknownWords) {
  TempFolder folder;
  // The model has no unk_token, so there is no id to stand in for a word outside the vocabulary.
  // Loading accepts that.
  folder.write("tokenizer.json",
               R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "b": 1}},
                   "pre_tokenizer": {"type": "WhitespaceSplit"}})");
  const Tokenizer t = Tokenizer::fromFolder(folder.path());
  EXPECT_EQ(t.encode("a b a"), (std::vector<std::int64_t>{0, 1, 0}));
  try {
    // The gap shows up on the first unknown word: "c" has no id, so encode throws instead of
    // dropping it.
    t.encode("a c");
    FAIL() << "encoded";
  } catch (const TokenizerError& e) {
    EXPECT_STREQ(e.what(), "WordLevel error: Missing [UNK] token from the vocabulary");
  }
}

// A pair listed twice among the merges takes the rank of its last listing, as in the reference.
TEST(LoadingTest, MergeListedTwiceKeepsItsLastRank) {
  const std::string model =
      R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4},
                    "merges": MERGES}})";
  auto encode = [&model](const std::string& merges) {
    TempFolder folder;
    std::string text = model;
    // Replaces the six letters of the upper-case marker. The search is case-sensitive, so the
    // "merges" key before it is not hit.
    text.replace(text.find("MERGES"), 6, merges);
    folder.write("tokenizer.json", text);
    return Tokenizer::fromFolder(folder.path()).encode("abc");
  };
  // "a b" has rank 0 and "b c" rank 1, so "ab" is joined first and "c" is left over: 3, 2.
  EXPECT_EQ(encode(R"(["a b", "b c"])"), (std::vector<std::int64_t>{3, 2}));
  // The repeat moves "a b" to rank 2, behind "b c" at rank 1, so "bc" is joined first: 0, 4.
  // Keeping the first rank would give 3, 2 again.
  EXPECT_EQ(encode(R"(["a b", "b c", "a b"])"), (std::vector<std::int64_t>{0, 4}));
}

TEST(LoadingTest, HostileInputNeverCrashes) {
  // Ill-formed UTF-8 reads as U+FFFD; unknown and negative ids decode to nothing.
  const Tokenizer& qwen = tokenizerNamed("qwen3");
  // \xC3 opens a two-byte sequence that "(" cannot continue, and \xFF is not valid anywhere. Each
  // bad byte becomes one U+FFFD and the "(" is kept.
  EXPECT_EQ(qwen.encode("a\xC3(b\xFF", false), qwen.encode("a\xEF\xBF\xBD(b\xEF\xBF\xBD", false));
  // Of these five ids, 9 and 24 exist and decode to "*" and "9". The negative one and the two
  // large ones add nothing and do not throw.
  const std::vector<std::int64_t> ids = {-1, 9, 1ll << 40, 10'000'000, 24};
  EXPECT_EQ(qwen.decode(ids), "*9");
  EXPECT_EQ(qwen.idToToken(-5), std::nullopt);

  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const char* name : {"qwen3", "llama2", "unigram", "wordpiece", "bytelevel_split"}) {
    SCOPED_TRACE(name);
    const Tokenizer& t = tokenizerNamed(name);
    for (int round = 0; round < 50; ++round) {
      // The length is drawn from 0 to 255, so an empty text is possible too.
      std::string text(static_cast<std::size_t>(byte(random)), '\0');
      for (char& c : text) c = static_cast<char>(byte(random));
      const auto encoded = t.encode(text, true);
      // Alternates between keeping and skipping special tokens. The ids come from encode, so
      // decoding must accept all of them.
      EXPECT_NO_THROW(t.decode(encoded, round % 2 == 0));
    }
  }
}

TEST(LoadingTest, LongRunsOfOneCharacterRoundTrip) {
  // Long runs put heavy load on splitting and merging, since the text offers no change of
  // character to break it up.
  const std::string runs[] = {std::string(50'000, ' '), std::string(50'000, '\n'),
                              std::string(50'000, 'a'), std::string(50'000, '7'), [] {
                                std::string s;
                                // The four bytes are one emoji, so this run has 10,000 characters
                                // but 40,000 bytes.
                                for (int i = 0; i < 10'000; ++i) s += "\xF0\x9F\x98\x80";
                                return s;
                              }()};
  for (const char* name : {"qwen3", "llama3", "gemma3", "llama2", "deepseek_v3"}) {
    const Tokenizer& t = tokenizerNamed(name);
    for (const std::string& run : runs) {
      SCOPED_TRACE(std::string(name) + " run of " + run.substr(0, 1));
      const auto ids = t.encode(run, false);
      // The bound counts bytes, not characters: at most one token per byte, plus one.
      EXPECT_LE(ids.size(), run.size() + 1);  // llama2 prepends a space
      // Compared inside EXPECT_TRUE so that a failure does not print tens of thousands of
      // characters.
      EXPECT_TRUE(t.decode(ids) == run);
    }
  }
}

TEST(LoadingTest, EncodesConcurrentlyWithTheSameResults) {
  const Tokenizer& t = tokenizerNamed("llama3");
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i)
    texts.push_back("word" + std::to_string(i * 31) + " and more text " + std::to_string(i));
  std::vector<std::vector<std::int64_t>> expected;
  // The expected ids are computed on one thread before the others start, so they do not depend on
  // the behaviour under test.
  for (const auto& text : texts) expected.push_back(t.encode(text));
  std::vector<std::thread> threads;
  // The threads just count mismatches, and the assertion is made once by the main thread.
  std::atomic<int> mismatches{0};
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // 7 and 64 share no factor, so each round visits all 64 texts once. The offset k + round
          // makes the threads start at different texts: with k = 1 and round = 0 the order is 1,
          // 8, 15 and so on.
          const std::size_t j = (i * 7 + static_cast<std::size_t>(k + round)) % texts.size();
          if (t.encode(texts[j]) != expected[j]) ++mismatches;
        }
      }
    });
  }
  // The threads hold references to the locals above, so they must finish before the count is read
  // and the test returns.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tokenizers
