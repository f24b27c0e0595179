/*
 * Asks the TPM through the Chip's ESAPI context which handles it holds, who made it and how much
 * one NV read may carry, and fetches an NV index piece by piece. The chunk size tpmProperties
 * works out is fit to pass to readNv. A failed capability query goes to chip.check; readNv sends
 * only a broken link there and takes other refusals as nothing to read.
 */
#include "keys/tpm_nv.h"

#include <algorithm>

#include "keys/tpm_objects.h"
#include "keys/tpm_rc.h"

namespace qseal {

std::vector<TPM2_HANDLE> handlesIn(Chip& chip, TPM2_HANDLE first, TPM2_HANDLE last) {
  std::vector<TPM2_HANDLE> out;
  TPM2_HANDLE next = first;
  for (;;) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* raw = nullptr;
    TSS2_RC rc = Esys_GetCapability(chip.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, next,
                                    TPM2_MAX_CAP_HANDLES, &more, &raw);
    EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
    chip.check(rc, "GetCapability");
    const TPML_HANDLE& handles = data->data.handles;
    // An empty page ends the walk, which also keeps count - 1 below from wrapping round.
    bool past = handles.count == 0;
    for (UINT32 i = 0; i < handles.count; ++i) {
      if (handles.handle[i] > last) {
        past = true;
        break;
      }
      out.push_back(handles.handle[i]);
    }
    if (past || more != TPM2_YES) return out;
    // The next page starts one above the last handle seen: after a page ending at 0x81000005, the
    // query asks from 0x81000006.
    next = handles.handle[handles.count - 1] + 1;
  }
}

TpmProperties tpmProperties(Chip& chip) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw = nullptr;
  // From TPM_PT_MANUFACTURER to TPM_PT_NV_BUFFER_MAX in one answer.
  TSS2_RC rc = Esys_GetCapability(chip.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                  TPM2_PT_MANUFACTURER, TPM2_PT_NV_BUFFER_MAX - TPM2_PT_MANUFACTURER + 1, &more, &raw);
  EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
  chip.check(rc, "GetCapability");
  TpmProperties out{{}, kDefaultNvChunk};
  const TPML_TAGGED_TPM_PROPERTY& list = data->data.tpmProperties;
  for (UINT32 i = 0; i < list.count; ++i) {
    const UINT32 value = list.tpmProperty[i].value;
    if (list.tpmProperty[i].property == TPM2_PT_MANUFACTURER) {
      // Four characters, padded with spaces in the TCG's vendor registry;
      // some TPMs (swtpm among them) pad with NUL, which is no text.
      for (int shift = 24; shift >= 0; shift -= 8) {
        // Highest byte first: 0x41424300 becomes "ABC" and a space.
        const char c = static_cast<char>((value >> shift) & 0xff);
        out.manufacturer += c >= 0x20 && c < 0x7f ? c : ' ';
      }
    } else if (list.tpmProperty[i].property == TPM2_PT_NV_BUFFER_MAX && value > 0) {
      // Capped at what a TPM2B_MAX_NV_BUFFER holds. A reported zero keeps the default, since
      // readNv's loop could not advance with a zero chunk.
      out.nvChunk = static_cast<UINT16>(std::min<UINT32>(value, TPM2_MAX_NV_BUFFER_SIZE));
    }
  }
  return out;
}

std::optional<Bytes> readNv(Chip& chip, TPM2_HANDLE index, UINT16 chunk) {
  ESYS_CONTEXT* e = chip.esys();
  ESYS_TR raw = ESYS_TR_NONE;
  TSS2_RC rc = Esys_TR_FromTPMPublic(e, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &raw);
  if (linkBroken(rc)) chip.check(rc, "NV_ReadPublic");
  if (rc != TSS2_RC_SUCCESS) return std::nullopt;
  // Closed in ESAPI alone: the index lives in the TPM's NV memory, and this process only names it.
  const TpmHandle nv(chip, raw, TpmHandle::End::close);
  // ESAPI keeps what it read of the index to itself: its size and who may
  // read it are asked once more.
  TPM2B_NV_PUBLIC* rawPublic = nullptr;
  TPM2B_NAME* rawName = nullptr;
  rc = Esys_NV_ReadPublic(e, nv.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &rawPublic, &rawName);
  const EsysPtr<TPM2B_NV_PUBLIC> nvPublic(rawPublic);
  const EsysPtr<TPM2B_NAME> name(rawName);
  if (linkBroken(rc)) chip.check(rc, "NV_ReadPublic");
  if (rc != TSS2_RC_SUCCESS) return std::nullopt;
  const UINT16 size = nvPublic->nvPublic.dataSize;
  const TPMA_NV attributes = nvPublic->nvPublic.attributes;
  std::vector<ESYS_TR> readers;
  if ((attributes & TPMA_NV_AUTHREAD) != 0) readers.push_back(nv.get());
  if ((attributes & TPMA_NV_OWNERREAD) != 0) readers.push_back(ESYS_TR_RH_OWNER);
  for (ESYS_TR reader : readers) {
    // Starts empty for each reader, so nothing read before a refusal is mixed in. With a size of
    // 1000 and a chunk of 768, the reads are 768 bytes at offset 0, then 232 at 768. An index of
    // size zero gives empty content, not nullopt.
    Bytes out;
    bool refused = false;
    while (out.size() < size && !refused) {
      const UINT16 want = static_cast<UINT16>(std::min<std::size_t>(chunk, size - out.size()));
      TPM2B_MAX_NV_BUFFER* read = nullptr;
      rc = Esys_NV_Read(e, reader, nv.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, want,
                        static_cast<UINT16>(out.size()), &read);
      const EsysPtr<TPM2B_MAX_NV_BUFFER> data(read);
      if (linkBroken(rc)) chip.check(rc, "NV_Read");
      // A short answer counts as a refusal too. The code is tested first because data is null
      // after a failure.
      refused = rc != TSS2_RC_SUCCESS || data->size != want;
      if (!refused) out.insert(out.end(), data->buffer, data->buffer + data->size);
    }
    if (!refused) return out;
  }
  return std::nullopt;
}

}  // namespace qseal
