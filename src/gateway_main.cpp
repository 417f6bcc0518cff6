// Process entry of the gateway.
int main(int, char **) { return 0; }
