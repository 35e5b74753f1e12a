// job_planner.cpp: a Send or an Export planned in the request (see
// job_planner.h).
#include "jobs/job_planner.h"

#include <cstdlib>

#include "jobs/job_follower.h"

JobPlanner::JobPlanner(ActionTally& tally) : tally_(tally) {
  // Termination waits from the start of planning; the destructor lets it through again.
  deferTermination();
  buffer_ = open_memstream(&text_, &size_);
  // Without a memory stream, the operations' lines go to /dev/null and the plan gets no Text
  // entries.
  if (!buffer_) buffer_ = fopen("/dev/null", "w");
  seriesCollector = this;
}

JobPlanner::~JobPlanner() {
  allowTermination();
  if (seriesCollector == this) seriesCollector = nullptr;
  if (buffer_) fclose(buffer_);
  free(text_);
}

void JobPlanner::takeTextAndFailures() {
  // fflush brings text_ and size_ up to date. Only bytes past taken_ form the new entry, so each
  // line enters the plan once.
  fflush(buffer_);
  if (text_ && size_ > taken_) {
    plan_.entries.push_back({plan_entry_t::Text, std::string(text_ + taken_, size_ - taken_), "", {}});
    taken_ = size_;
  }
  for (; failuresTaken_ < tally_.failures.size(); ++failuresTaken_)
    plan_.entries.push_back({plan_entry_t::Failure, tally_.failures[failuresTaken_], "", {}});
}

void JobPlanner::collect(const std::string& label, const std::vector<db_image_tag>& images) {
  // Lines and failures written before this series go in first, keeping page order.
  takeTextAndFailures();
  plan_entry_t series{plan_entry_t::Series, label, "", {}};
  series.items.reserve(images.size());
  for (const db_image_tag& image : images) series.items.push_back({image.file_path, image.instance_key});
  plan_.entries.push_back(std::move(series));
}

job_plan_t JobPlanner::finish() {
  takeTextAndFailures();
  if (seriesCollector == this) seriesCollector = nullptr;
  return plan_;
}
