// The program the test files' precompiled header is built for: compiled and
// linked as a test file is, so that the header fits every test file.
int main() {
    return 0;
}
