// An ELF program that is given a file version at build time.
int main() { return 0; }
