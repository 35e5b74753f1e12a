// job_audit.h: the audit records of a transfer job, written by the job
// itself rather than by the request that made it.
//
// A request that plans a Send, an Export or a test-center run hands its
// pending audit message over to the job: the participants (who asked, from
// where, the targets, every planned series with its patient and study) go
// into the job description, and the request writes no record of its own.
// The worker then writes
//   the begin record (110102) before its first image: a long transfer shows
//     in the log while it runs; a log that cannot take it stops the job
//     before anything moves;
//   the outcome record (110104, 110106) once the job ends, from its log:
//     series not done whole are named failed, with their counts.
// A client that leaves the page early therefore leaves a complete record.
// The outcome record is written once per job: whoever writes it first
// claims the job's file "audited" (created exclusively). A worker that died
// before writing it is covered by the next worker that starts, which writes
// the record of every ended job without one.
//
// Description fields (values escaped as escapeField does, so that no value
// can break the key=value lines):
//   audit                   the record's kind: Send, Export, Test center, Retry
//   audit_user, audit_address
//   audit_target            one per target (AE title, or the export directory)
//   audit_target_directory  yes for an export directory
//   audit_series            one per planned series, in plan order:
//                           patient ID, patient name, study UID, series UID,
//                           tab-separated, each escaped
#pragma once
#include <string>

#include "audit/audit.h"
#include "jobs/job_record.h"

// Adds the participants to a job description.
void addJobAuditFields(job_fields_t& description, const audit_transfer_t& participants);
// The participants a description carries; false for a job without audit
// fields (made while auditing was off).
bool readJobAuditFields(const job_fields_t& description, audit_transfer_t& participants);

// The audit fields of a retry of original: the same targets and the series
// the retry plan still holds, asked for by this request's user.
void addRetryAuditFields(job_fields_t& description, const job_fields_t& original, const job_plan_t& retryPlan);

// The record of a Cancel asked for by this request (110100, "Transfer
// cancelled"): the job's targets and series, this request's user.
audit_transfer_t jobCancelRecord(const job_fields_t& description);

// The outcome of a job from its plan and its log: every series (or
// test-center send) whose images the log does not all confirm is failed,
// and so is every failure found while planning. note, when not empty, is
// added to the description (a cancel, a worker that died).
void jobOutcome(const job_plan_t& plan, const std::vector<log_line_t>& log, const std::string& note,
                audit_transfer_t& participants);

// The begin record (110102). True when written or when the job is not
// audited; false with why otherwise.
bool writeJobBeginRecord(const job_fields_t& description, std::string& why);

// The outcome record of job id, once: true when this call wrote it, or when
// there is nothing to write (not audited, written before); false with why
// when the log could not take it (the claim is then given back).
bool writeJobOutcomeRecord(const std::string& id, const job_fields_t& description, const job_plan_t& plan,
                           const std::string& note, std::string& why);

// Writes the outcome record of every job that ended, or whose worker is
// gone, without one (its worker died, or the log could not be written).
void auditEndedJobs();
