// job_planner.h: what a Send or an Export will do, resolved in the request
// by the same walks that once ran the steps, and recorded as a job's plan.
//
// While a planner lives, the series operations write their page lines into
// it instead of the page, and every series they find becomes a plan entry
// with its images. The lines and the failures of the tally between two
// series are kept in their place, so that the worker writes the page in
// the order the request would have.
#pragma once
#include <cstdio>
#include <string>

#include "actions/series_walk.h"
#include "jobs/job_record.h"

class JobPlanner : public SeriesCollector {
 public:
  explicit JobPlanner(ActionTally& tally);
  ~JobPlanner() override;
  JobPlanner(const JobPlanner&) = delete;
  JobPlanner& operator=(const JobPlanner&) = delete;

  // Where the operations write while the job is planned.
  FILE* page() const { return buffer_; }
  void collect(const std::string& label, const std::vector<db_image_tag>& images) override;
  // The plan, with the lines and failures written after the last series.
  job_plan_t finish();

 private:
  void takeTextAndFailures();
  ActionTally& tally_;
  char* text_ = nullptr;
  size_t size_ = 0;
  size_t taken_ = 0;          // bytes of text_ already in the plan
  size_t failuresTaken_ = 0;  // tally failures already in the plan
  FILE* buffer_ = nullptr;
  job_plan_t plan_;
};
