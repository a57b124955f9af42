// A library that loads at once.
extern "C" int winsim_quick_answer() { return 42; }
