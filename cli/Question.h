#pragma once

// The console's yes/no question before the switch.

#include <QString>

class Interrupts;

// A yes/no question on the terminal, for a switch the user must mean.
namespace Question {

enum class Answer { Yes, No, Interrupted };

// Whether standard input is a terminal someone can answer on.
bool canAsk();

// Writes the question on standard error (the terminal, when output goes to a file) and reads
// one line: "y" or "yes" (any case) is yes,
// anything else, an empty line and the end of input are no. An interrupt ends the wait.
Answer ask(const QString& question, const Interrupts& interrupts);

} // namespace Question
