// An executable that only carries resources for the version reader's tests.
int main() { return 0; }
