// Keeps the framework library non-empty while its sources are being written.
