// transfers_page.h: the Transfers page (every recorded job, newest first), a
// job's own page, and Retry failed and Cancel of one job.
#pragma once
#include <cstdio>

// "transfers": the list, or with an id (kv2) the job's page.
bool writeTransfersPage(FILE* page, FILE* tpl, const char* id);
// "jobretry": a new job of the images of job id not confirmed, followed
// like a Send.
bool retryTransferJob(FILE* page, FILE* tpl, const char* id);
// "jobcancel": asks a running job to stop after its current image.
bool cancelTransferJob(FILE* page, FILE* tpl, const char* id);
