// Process entry: start-up, message loop and shutdown.
int main() { return 0; }
