// Matching a command-line word against a list of accepted words, where any
// unambiguous abbreviation is accepted, and reporting bad words.
#ifndef QS_ARGMATCH_H
#define QS_ARGMATCH_H

#include <cstddef>

namespace qs {

// Index of ARG in ARGLIST (null-terminated): an exact match, else the one
// word ARG abbreviates. Abbreviating several words is not ambiguous when
// VALLIST (VALSIZE bytes per value; may be null) gives them equal values;
// the first is taken. -1: no match; -2: ambiguous.
ptrdiff_t argmatch(const char *arg, const char *const *arglist, const void *vallist,
                   size_t valsize);

// Reports VALUE for CONTEXT as invalid (PROBLEM -1) or ambiguous (-2) with
// error(), without exiting.
void argmatch_invalid(const char *context, const char *value, ptrdiff_t problem);

// Writes "Valid arguments are:" and the words of ARGLIST to standard error,
// one line per run of words with equal values (each word its own line when
// VALLIST is null).
void argmatch_valid(const char *const *arglist, const void *vallist, size_t valsize);

// argmatch() that, for a bad word, reports it, lists the valid words and
// calls EXIT_FN; returns the index, or -1 if EXIT_FN returns.
ptrdiff_t __xargmatch_internal(const char *context, const char *arg, const char *const *arglist,
                               const void *vallist, size_t valsize, void (*exit_fn)());

// Called after a bad word was reported; by default __argmatch_die. The
// program sets its own (the driver's ends through its usage line).
extern void (*argmatch_die)();

// Ends the program with status 1.
[[noreturn]] void __argmatch_die();

} // namespace qs

#endif
