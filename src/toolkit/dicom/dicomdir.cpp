// dicomdir.cpp: the patient/study/series/image hierarchy of a DICOMDIR.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdirrec.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstdio>
#include <map>
#include <set>

#include "toolkit/dicom/parts.h"
#include "toolkit/dicom/prescan.h"
#include "toolkit/dicom/text.h"

namespace qxdicom {

namespace {

// State shared by walkEntity and emit for one DICOMDIR. byOffset is filled once before the walk
// starts, and visited grows as records are walked.
struct Walk {
  void* context;
  void (*record)(void*, int, const qx_fields*);
  OFString fileSetCharset;
  // Keyed by the offset DCMTK recorded when it read each record. If two records share an offset,
  // the later one replaces the earlier.
  std::map<Uint32, DcmItem*> byOffset;  // records by their byte offset in the file
  // Shared by every level of the walk, so each offset is walked at most once. This holds whether
  // the repeat comes through a next-record link or a lower-level link.
  std::set<Uint32> visited;             // offsets already walked: cycles end here
  // One buffer reused for every record. The callback's pointer sees this record's fields only
  // until the next emit clears them.
  qx_fields fields;
};

// Fills the fields for one record's level and hands them to the callback. Text is decoded in the
// record's own Specific Character Set where it has one, else the file set's.
void emit(Walk& walk, DcmItem* rec, int level) {
  OFString charset;
  if (rec->findAndGetOFStringArray(DCM_SpecificCharacterSet, charset).bad()) charset = walk.fileSetCharset;
  TextDecoder decoder(charset);
  qx_fields& f = walk.fields;
  // Clears whatever the previous record left, so fields this level does not set reach the callback
  // as zero.
  memset(&f, 0, sizeof f);
  switch (level) {
    case QX_LEVEL_PATIENT:
      setField(&f, QX_PATIENT_NAME, textOf(rec, DCM_PatientName, decoder));
      setField(&f, QX_PATIENT_ID, textOf(rec, DCM_PatientID, decoder));
      setField(&f, QX_PATIENT_SEX, textOf(rec, DCM_PatientSex, decoder));
      setField(&f, QX_PATIENT_BIRTH_DATE, textOf(rec, DCM_PatientBirthDate, decoder));
      break;
    case QX_LEVEL_STUDY:
      setField(&f, QX_STUDY_UID, textOf(rec, DCM_StudyInstanceUID, decoder));
      setField(&f, QX_STUDY_DESCRIPTION, textOf(rec, DCM_StudyDescription, decoder));
      setField(&f, QX_STUDY_DATE, textOf(rec, DCM_StudyDate, decoder));
      setField(&f, QX_STUDY_ID, textOf(rec, DCM_StudyID, decoder));
      break;
    case QX_LEVEL_SERIES:
      setField(&f, QX_SERIES_UID, textOf(rec, DCM_SeriesInstanceUID, decoder));
      setField(&f, QX_SERIES_DESCRIPTION, textOf(rec, DCM_SeriesDescription, decoder));
      setField(&f, QX_SERIES_NUMBER, textOf(rec, DCM_SeriesNumber, decoder));
      setField(&f, QX_MODALITY, textOf(rec, DCM_Modality, decoder));
      break;
    // The image level, and any other level value. The SOP UID is taken from the record's
    // referenced-file UID, not from a SOPInstanceUID.
    default:
      setField(&f, QX_SOP_UID, textOf(rec, DCM_ReferencedSOPInstanceUIDInFile, decoder));
      setField(&f, QX_INSTANCE_NUMBER, textOf(rec, DCM_InstanceNumber, decoder));
      setField(&f, QX_FILE_ID, textOf(rec, DCM_ReferencedFileID, decoder));
      break;
  }
  walk.record(walk.context, level, &f);
}

// Returns 0 when the tag is absent or unreadable. walkEntity takes 0 as the end of a chain, so a
// missing link simply ends it.
Uint32 offsetIn(DcmItem* item, const DcmTagKey& tag) {
  Uint32 offset = 0;
  if (item->findAndGetUint32(tag, offset).bad()) return 0;
  return offset;
}

// Walks the chain of records starting at offset (one directory entity):
// patients at the root, studies below patients, series below studies, and
// every record that references a file below a series (images, reports,
// presentation states, RT objects...). Other records are passed over.
void walkEntity(Walk& walk, Uint32 offset, int level) {
  // Stops on offset 0, or when insert reports the offset as already visited. For example, a chain
  // 100 → 200 → 100 emits 100 and 200 once each and then ends.
  while (offset != 0 && walk.visited.insert(offset).second) {
    auto found = walk.byOffset.find(offset);
    // An offset with no record ends this whole chain, not only this entry.
    if (found == walk.byOffset.end()) return;
    DcmItem* rec = found->second;
    OFString type;
    // With no record type, type stays empty and matches none of the three upper levels.
    rec->findAndGetOFString(DCM_DirectoryRecordType, type);
    // A record whose type does not fit the level emits nothing, yet its next link is still
    // followed. For example, a non-PATIENT record among the patients is passed over.
    if (level == QX_LEVEL_PATIENT && type == "PATIENT") {
      emit(walk, rec, level);
      walkEntity(walk, offsetIn(rec, DCM_OffsetOfReferencedLowerLevelDirectoryEntity), QX_LEVEL_STUDY);
    } else if (level == QX_LEVEL_STUDY && type == "STUDY") {
      emit(walk, rec, level);
      walkEntity(walk, offsetIn(rec, DCM_OffsetOfReferencedLowerLevelDirectoryEntity), QX_LEVEL_SERIES);
    } else if (level == QX_LEVEL_SERIES && type == "SERIES") {
      emit(walk, rec, level);
      walkEntity(walk, offsetIn(rec, DCM_OffsetOfReferencedLowerLevelDirectoryEntity), QX_LEVEL_IMAGE);
    } else if (level == QX_LEVEL_IMAGE && rec->tagExists(DCM_ReferencedFileID)) {
      emit(walk, rec, level);
    }
    // Moves on to the next sibling at the same level, whatever kind this record was.
    offset = offsetIn(rec, DCM_OffsetOfTheNextDirectoryRecord);
  }
}

// The DICOMDIR is read as a plain file and its record offsets followed here
// (not through DcmDicomDir, which may write a DICOMDIR back): a medium is
// never written, and a malformed offset chain cannot loop.
int walkDicomdir(const char* hostPath, void* context, void (*record)(void* context, int level, const qx_fields* fields),
                 char* error, size_t errorSize) {
  // Bounds are checked on the raw bytes before DCMTK parses the whole file.
  std::string refused = prescanFile(hostPath, kDirectoryLimits);
  if (!refused.empty()) {
    snprintf(error, errorSize, "cannot read the DICOMDIR: %s", refused.c_str());
    return 0;
  }
  DcmFileFormat file;
  OFCondition status = file.loadFile(hostPath);
  if (status.bad()) {
    snprintf(error, errorSize, "cannot read the DICOMDIR: %s", status.text());
    return 0;
  }
  DcmDataset* data = file.getDataset();
  DcmSequenceOfItems* records = nullptr;
  if (data == nullptr || data->findAndGetSequence(DCM_DirectoryRecordSequence, records).bad() ||
      records == nullptr) {
    snprintf(error, errorSize, "the DICOMDIR has no directory records");
    return 0;
  }
  Walk walk{context, record, OFString(), {}, {}, {}};
  data->findAndGetOFStringArray(DCM_SpecificCharacterSet, walk.fileSetCharset);
  for (unsigned long i = 0; i < records->card(); ++i) {
    DcmItem* item = records->getItem(i);
    // Only items DCMTK read as directory records have a file offset to index.
    if (item == nullptr || item->ident() != EVR_dirRecord) continue;
    walk.byOffset[static_cast<DcmDirectoryRecord*>(item)->getFileOffset()] = item;
  }
  // The walk starts at the root entity's first record. An absent offset gives 0, and then nothing
  // is emitted.
  walkEntity(walk, offsetIn(data, DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity), QX_LEVEL_PATIENT);
  // Succeeds even when no record matched a level.
  return 1;
}

}  // namespace

int readDicomdir(const char* hostPath, void* context,
                 void (*record)(void* context, int level, const qx_fields* fields), char* error,
                 size_t errorSize) {
  quietLogging();
  // -1 can only come from an exception, since walkDicomdir itself returns 0 or 1.
  int result = failingOnException(-1, [&] { return walkDicomdir(hostPath, context, record, error, errorSize); });
  if (result != -1) return result;
  snprintf(error, errorSize, "cannot read the DICOMDIR: malformed directory records");
  return 0;
}

}  // namespace qxdicom
