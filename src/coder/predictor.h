// The predictor: owns the global stream state and turns the models' mixed
// probability into the probability of the next bit through seven
// interpolating maps over the partial byte and the last one to three bytes.
#pragma once

// Appends the bit in y to the stream state: c0 and bpos, and at a byte
// boundary buf, pos and c4.
void updateStreamState();

class Predictor {
  int pr = 2048;

 public:
  // Probability (0..4095) that the next bit is 1.
  int p() const { return pr; }
  // Learns the bit in y and prepares the probability of the next one.
  void update();
};
