// dicom_reading.h: whether this process can read DICOM files at all.
#pragma once

// Why no DICOM file can be read in this process (the DICOM module cannot be
// loaded), or nullptr when files can be read. Loads the module.
const char* dicomReadingProblem();
