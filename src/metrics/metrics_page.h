// metrics_page.h: "metrics", the gateway's state for Prometheus (text
// exposition format 0.0.4), served as /QX/metrics.
#pragma once

// Answers the whole request on standard output, header included: 200 with
// the metrics (partners that are down are data, not a failure), 401 or 403
// for a reader who may not see them, 500 when the console cannot read its
// own configuration. Never uses the template.
bool answerMetrics();
