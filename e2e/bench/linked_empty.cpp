// A program that does nothing, linked with every shared library the installer is linked with:
// what loading them costs, the floor of the installer's start.
int main() { return 0; }
