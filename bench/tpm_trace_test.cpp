// The instrument's own parts: the pcap decoder on a trace recorded here from a
// real swtpm, and the kernel resource manager's rule on the command streams
// whose costs are known.
#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/swtpm.h"
#include "support/temp_dir.h"
#include "keys/tpm_templates.h"
#include "tpm_trace.h"

namespace qseal::bench {
namespace {

// Command codes as they stand in a TPM 2.0 command header, so a decoded trace and a modelled
// stream can be compared through the same numbers.
constexpr std::uint32_t GetRandom = 0x17B, CreatePrimary = 0x131, Load = 0x157, Sign = 0x15D,
                        ContextLoad = 0x161, ContextSave = 0x162, FlushContext = 0x165, ReadPublic = 0x173;
// Handles in the transient object range, whose top byte is 0x80. The model is given them as if a
// TPM had returned them.
constexpr std::uint32_t kParent = 0x80000000, kKey = 0x80000001;

// Builds one answered exchange without a TPM. The defaults describe a command that names no
// handle, makes no object and succeeds; `created` is the handle its answer returned, which is what
// makes the space hold something new.
TpmExchange exchange(std::uint32_t code, std::vector<std::uint32_t> handles = {},
                     std::optional<std::uint32_t> created = std::nullopt, std::uint32_t rc = 0) {
  TpmExchange e;
  e.code = code;
  e.handles = std::move(handles);
  e.answered = true;
  e.rc = rc;
  e.created = created;
  return e;
}

// The costs the kernel's rule gives, one stream each; a stream's earlier
// commands set up what the process holds, and the expected commands are
// those of its last one.
TEST(KernelSpace, ForwardsEachCommandWithWhatTheProcessHolds) {
  // The parent arrives by ContextLoad, which names no handle, so the space starts to hold it
  // without needing anything held before.
  const TpmExchange parentLoaded = exchange(ContextLoad, {}, kParent);
  const TpmExchange keyLoaded = exchange(Load, {kParent}, kKey);
  struct Case {
    std::string name;
    std::vector<TpmExchange> before;
    TpmExchange last;
    std::vector<std::uint32_t> sent;
  };
  // Each command is bracketed by the space: one ContextLoad for every held object, the command,
  // then a ContextSave and FlushContext for every object present. Load under a held parent is 1 +
  // 1 + 2 * 2 = 6, as parent and new key both go out. A flushed key leaves a save that fails and
  // so no flush after it: 2 + 1 + 2 + 1 = 6. With three objects held a fourth is flushed without a
  // save: 3 + 1 + 1 + 3 * 2 = 11. An unheld handle stops the command after the loads, and what was
  // loaded is flushed unsaved.
  const std::vector<Case> cases = {
      {"nothing held", {}, exchange(GetRandom), {GetRandom}},
      {"a returned object is saved and flushed at once", {}, parentLoaded, {ContextLoad, ContextSave, FlushContext}},
      {"Load under a held parent", {parentLoaded}, keyLoaded,
       {ContextLoad, Load, ContextSave, FlushContext, ContextSave, FlushContext}},
      {"Sign with parent and key held", {parentLoaded, keyLoaded}, exchange(Sign, {kKey}),
       {ContextLoad, ContextLoad, Sign, ContextSave, FlushContext, ContextSave, FlushContext}},
      {"Sign with the key alone held", {parentLoaded, keyLoaded, exchange(FlushContext, {kParent})}, exchange(Sign, {kKey}),
       {ContextLoad, Sign, ContextSave, FlushContext}},
      {"flush of a held object: forwarded, and its save fails", {parentLoaded, keyLoaded},
       exchange(FlushContext, {kKey}), {ContextLoad, ContextLoad, FlushContext, ContextSave, FlushContext, ContextSave}},
      {"a failed command still saves what was loaded", {parentLoaded}, exchange(ReadPublic, {kParent}, {}, 0x18B),
       {ContextLoad, ReadPublic, ContextSave, FlushContext}},
      {"an unheld handle never reaches the TPM", {parentLoaded}, exchange(Sign, {0x80000007}),
       {ContextLoad, FlushContext}},
      {"a fourth object is flushed at once", {parentLoaded, keyLoaded, exchange(Load, {kParent}, 0x80000002)},
       exchange(Load, {kParent}, 0x80000003),
       {ContextLoad, ContextLoad, ContextLoad, Load, FlushContext, ContextSave, FlushContext, ContextSave,
        FlushContext, ContextSave, FlushContext}},
  };
  for (const Case& c : cases) {
    // A fresh space for each case, so nothing held by one case adds loads to the next.
    KernelSpace space;
    for (const TpmExchange& e : c.before) space.forward(e);
    // describe gathers repeats of a command into one count, even when others come between them, so
    // this compares how often each command is sent rather than its exact place.
    EXPECT_EQ(describe(space.forward(c.last)), describe(c.sent)) << c.name;
  }
}

// The figures a warm sign and a refused sign cost when the host loads and
// flushes its key under a parent it holds throughout: 19 and 12.
TEST(KernelSpace, LoadSignFlushUnderAHeldParent) {
  KernelSpace space;
  // The parent's own load is left out of the sums: it is paid once, not per signature.
  space.forward(exchange(ContextLoad, {}, kParent));
  std::size_t sign = 0;
  // Load costs 6, Sign with two objects held 2 + 1 + 4 = 7, and the flush of the key 6, which
  // makes 19.
  for (const TpmExchange& e : {exchange(Load, {kParent}, kKey), exchange(Sign, {kKey}), exchange(FlushContext, {kKey})})
    sign += space.forward(e).size();
  EXPECT_EQ(sign, 19u);
  std::size_t refused = 0;
  // The same cycle without its Sign: 6 + 6 = 12. It starts from the parent alone, because the
  // flush above took the key out of the space.
  for (const TpmExchange& e : {exchange(Load, {kParent}, kKey), exchange(FlushContext, {kKey})})
    refused += space.forward(e).size();
  EXPECT_EQ(refused, 12u);
  // Two cycles later only the parent is held; a key that stayed behind would raise the cost of
  // each later command.
  EXPECT_EQ(space.objectsHeld(), 1u);
}

// Closing a connection frees what it held at no cost: the next one starts empty.
TEST(KernelSpace, EachConnectionHasASpaceOfItsOwn) {
  // Takes the exchange by value, so the caller's copy keeps its connection number.
  auto on = [](TpmExchange e, std::size_t connection) {
    e.connection = connection;
    return e;
  };
  // kernelModel gives one list of sent commands per exchange, in the order of the input, so the
  // indices below match the four exchanges here.
  const auto sent = kernelModel({on(exchange(ContextLoad, {}, kParent), 0), on(exchange(GetRandom), 0),
                                 on(exchange(GetRandom), 1), on(exchange(ReadPublic, {kParent}), 1)});
  ASSERT_EQ(sent.size(), 4u);
  // GetRandom names no handle and still pays for the held parent: 4 commands where the second
  // connection needs 1.
  EXPECT_EQ(describe(sent[1]), describe({ContextLoad, GetRandom, ContextSave, FlushContext}));
  EXPECT_EQ(describe(sent[2]), describe({GetRandom}));
  EXPECT_EQ(describe(sent[3]), "none") << "the parent went with the first connection";
}

// Stream buffer iterators hand over raw bytes without skipping whitespace, which a binary trace
// needs. A file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A file that does not exist yet counts as 0 bytes, the same as an empty one.
std::size_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

class RecordedTrace : public ::testing::Test {
 protected:
  // GetRandom, CreatePrimary and the flush of the primary, through
  // "pcap:swtpm:...", then GetRandom on a second connection; `middle` is the
  // trace's size after the first GetRandom.
  void SetUp() override {
    QSEAL_REQUIRE_SWTPM();
    chip = std::make_unique<testing::Swtpm>();
    path = dir / "trace.pcap";
    // Must be set before the TCTI is initialised, since the pcap layer takes its output file from
    // the environment.
    setenv("TCTI_PCAP_FILE", path.c_str(), 1);
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ESYS_CONTEXT* esys = nullptr;
    ASSERT_EQ(Tss2_TctiLdr_Initialize(("pcap:" + chip->tcti()).c_str(), &tcti), TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
    TPM2B_DIGEST* random = nullptr;
    ASSERT_EQ(Esys_GetRandom(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random), TSS2_RC_SUCCESS);
    Esys_Free(random);
    // Taken between two commands, when the first answer has been received, so the offset falls
    // between exchanges and sliceOf can split there.
    middle = sizeOf(path);
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC templ = parentTemplate();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    ESYS_TR primary = ESYS_TR_NONE;
    ASSERT_EQ(Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                 &templ, &outside, &pcrs, &primary, nullptr, nullptr, nullptr, nullptr),
              TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_FlushContext(esys, primary), TSS2_RC_SUCCESS);
    // Esys_Finalize leaves a TCTI that the caller passed in alone, so it is finalised separately,
    // and after the context that uses it.
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
    // A second connection appends to the same file.
    ASSERT_EQ(Tss2_TctiLdr_Initialize(("pcap:" + chip->tcti()).c_str(), &tcti), TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
    ASSERT_EQ(Esys_GetRandom(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, 8, &random), TSS2_RC_SUCCESS);
    Esys_Free(random);
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
    unsetenv("TCTI_PCAP_FILE");
    bytes = readAll(path);
  }
  testing::TempDir dir;
  // Held by pointer because the simulator is started in SetUp, after the check that it is
  // available.
  std::unique_ptr<testing::Swtpm> chip;
  std::string path;
  std::size_t middle = 0;
  std::vector<std::uint8_t> bytes;
};

TEST_F(RecordedTrace, DecodesEachCommandItsAnswerAndTheHandleMade) {
  const auto all = decodeTpmTrace(bytes);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(describe({all[0].code, all[1].code, all[2].code, all[3].code}),
            "GetRandom \u00d72, CreatePrimary, FlushContext");
  // describe counted both GetRandom commands together, so the position of the second one is
  // checked on its own.
  EXPECT_EQ(all[3].code, GetRandom);
  // Connections are numbered from 0 in the order they appear in the file: the first three
  // exchanges share 0, the last has 1.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].connection, i < 3 ? 0u : 1u) << i;
  for (const auto& e : all) {
    EXPECT_TRUE(e.answered) << commandName(e.code);
    EXPECT_EQ(e.rc, 0u) << commandName(e.code);
  }
  ASSERT_TRUE(all[1].created);
  // Only the top byte is fixed for a transient object; the low bits are the TPM's choice, so they
  // are masked out.
  EXPECT_EQ(*all[1].created & 0xFF000000, 0x80000000u);
  // `handles` lists what the command named, here the owner hierarchy; the handle in the answer
  // goes to `created` alone.
  EXPECT_EQ(all[1].handles, std::vector<std::uint32_t>{TPM2_RH_OWNER});
  EXPECT_EQ(all[2].handles, std::vector<std::uint32_t>{*all[1].created}) << "FlushContext names what was made";
  EXPECT_FALSE(all[0].created);
  EXPECT_FALSE(all[2].created);
  // The slice bounds are byte offsets into the trace, not indices: one exchange lies before
  // `middle` and three after it.
  const auto after = sliceOf(all, middle, bytes.size());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].code, CreatePrimary);
  EXPECT_EQ(sliceOf(all, 0, middle).size(), 1u);
}

TEST_F(RecordedTrace, RefusesWhatIsNotSuchATrace) {
  // Works on a copy, so each case damages a sound trace in one place; at() throws should the trace
  // be shorter than the offset.
  auto withByte = [&](std::size_t at, std::uint8_t value) {
    auto b = bytes;
    b.at(at) = value;
    return b;
  };
  // Byte 0 belongs to the type of the first block and byte 8 opens the section's byte-order mark,
  // so each change spoils one check while the rest of the file stays as recorded.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"cut inside a block", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 3)},
      {"no section header first", withByte(0, 0x06)},
      {"big-endian section", withByte(8, 0x1A)},
      {"text", std::vector<std::uint8_t>(64, 'x')},
  };
  for (const auto& [name, damaged] : cases) EXPECT_THROW(decodeTpmTrace(damaged), TraceError) << name;
  // No bytes at all is a trace without exchanges, not a damaged one.
  EXPECT_TRUE(decodeTpmTrace({}).empty());
}

}  // namespace
}  // namespace qseal::bench
