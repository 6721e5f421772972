// The predictor: owns the global stream state and turns the models' output
// into the probability of the next bit.
#pragma once

class Predictor {
  int pr = 2048;

 public:
  // Probability (0..4095) that the next bit is 1.
  int p() const { return pr; }
  // Learns the bit in y and prepares the probability of the next one.
  void update();
};
