// repeat_guard.h: one-time tokens that keep a Send or an Export from running
// twice by accident.
//
// Every result form carries a fresh random token in the field "token". The
// first request that brings a token records it by creating a file named
// after it, exclusively; a reload of the result page, a Back-and-resubmit or
// a second click brings the same token again and finds the file, and the
// action does not run again. Requests without a token (scripts, pages
// written before tokens) run as they always did. Records older than a day
// are removed as new ones are made.
#pragma once
#include <cstdio>
#include <ctime>
#include <string>

constexpr const char* ACTION_TOKEN_FIELD = "token";

// 32 hexadecimal digits from the system's random source.
std::string newActionToken();

enum class TokenClaim {
  Absent,      // no token in the request: run as without tokens
  First,       // recorded now: run
  Repeated,    // recorded before: do not run
  Malformed,   // not a token this program wrote: do not run
  Unrecorded,  // the store could not be written: run, and say so
};

struct token_claim_t {
  TokenClaim result = TokenClaim::Absent;
  time_t firstRun = 0;  // Repeated: when the token was first used
  std::string what;     // Repeated: the action it ran ("Send", "Export")
  std::string problem;  // Unrecorded: why
};

// Reads the request's token and records it for the action what.
token_claim_t claimActionToken(const char* what);
// True when the claim lets the action run: no token, its first use, or a use
// that could not be recorded (the page then says a reload may run it again).
bool claimLetsActionRun(FILE* page, const token_claim_t& claim);

// The directory of the records: "<gateway root>\work\tokens".
std::string actionTokenDirectory();

// The answer to a repeated or malformed token: when the action ran, and a
// form that runs it again on purpose (every field of this request, a fresh
// token, and the button buttonField=what).
void writeRepeatedActionPage(FILE* page, const token_claim_t& claim, const char* buttonField, const char* what);

// When a repeated token was first used, as the page shows it.
std::string repeatedAtText(const token_claim_t& claim);

// Writes a result form's button section with $token$ set to a fresh token
// and $fs$ to fs.
void transferResultButtons(FILE* tpl, FILE* page, const char* section, const char* fs = "");
