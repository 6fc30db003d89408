import java.io.BufferedReader;
import java.io.FileReader;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Counts the lines, words and characters of text files and lists the most
 * frequent words.
 */
public class WordCount {

    static class Counts {
        int lines;
        int words;
        int characters;
        int longestLine;

        void add(Counts other) {
            lines += other.lines;
            words += other.words;
            characters += other.characters;
            longestLine = Math.max(longestLine, other.longestLine);
        }

        @Override
        public String toString() {
            return lines + " lines, " + words + " words, " + characters + " characters";
        }
    }

    static class WordFrequency implements Comparable<WordFrequency> {
        final String word;
        final int count;

        WordFrequency(String word, int count) {
            this.word = word;
            this.count = count;
        }

        @Override
        public int compareTo(WordFrequency other) {
            if (count != other.count) {
                return other.count - count;
            }
            return word.compareTo(other.word);
        }
    }

    private final Map<String, Integer> frequencies = new HashMap<>();
    private final List<String> failed = new ArrayList<>();
    private int minimumLength = 1;

    public void setMinimumLength(int minimumLength) {
        if (minimumLength < 1) {
            throw new IllegalArgumentException("minimum length must be positive");
        }
        this.minimumLength = minimumLength;
    }

    public Counts countLine(String line) {
        Counts counts = new Counts();
        counts.lines = 1;
        counts.characters = line.length();
        counts.longestLine = line.length();
        String[] words = line.trim().split("\\s+");
        for (String word : words) {
            String clean = normalize(word);
            if (clean.length() < minimumLength) {
                continue;
            }
            counts.words++;
            Integer old = frequencies.get(clean);
            frequencies.put(clean, old == null ? 1 : old + 1);
        }
        return counts;
    }

    static String normalize(String word) {
        StringBuilder builder = new StringBuilder();
        for (int i = 0; i < word.length(); i++) {
            char c = word.charAt(i);
            if (Character.isLetterOrDigit(c)) {
                builder.append(Character.toLowerCase(c));
            }
        }
        return builder.toString();
    }

    public Counts countFile(String path) throws IOException {
        Counts total = new Counts();
        try (BufferedReader reader = new BufferedReader(new FileReader(path))) {
            String line;
            while ((line = reader.readLine()) != null) {
                total.add(countLine(line));
            }
        }
        return total;
    }

    public List<WordFrequency> top(int limit) {
        List<WordFrequency> list = new ArrayList<>();
        for (Map.Entry<String, Integer> entry : frequencies.entrySet()) {
            list.add(new WordFrequency(entry.getKey(), entry.getValue()));
        }
        Collections.sort(list);
        if (list.size() > limit) {
            return list.subList(0, limit);
        }
        return list;
    }

    public int distinctWords() {
        return frequencies.size();
    }

    public List<String> wordsUsedOnce() {
        List<String> once = new ArrayList<>();
        for (Map.Entry<String, Integer> entry : frequencies.entrySet()) {
            if (entry.getValue() == 1) {
                once.add(entry.getKey());
            }
        }
        Collections.sort(once);
        return once;
    }

    public String histogram(int limit) {
        StringBuilder builder = new StringBuilder();
        for (WordFrequency frequency : top(limit)) {
            builder.append(String.format("%-12s", frequency.word));
            for (int i = 0; i < frequency.count; i++) {
                builder.append('*');
            }
            builder.append('\n');
        }
        return builder.toString();
    }

    public void printTop(int limit) {
        System.out.println("Most frequent words:");
        int rank = 1;
        for (WordFrequency frequency : top(limit)) {
            System.out.println(rank + ". " + frequency.word + " " + frequency.count);
            rank++;
        }
    }

    public void printFailures() {
        if (failed.isEmpty()) {
            return;
        }
        System.out.println("Could not read:");
        for (String path : failed) {
            System.out.println("  " + path);
        }
    }

    public Counts countAll(String[] paths) {
        Counts total = new Counts();
        for (String path : paths) {
            try {
                Counts counts = countFile(path);
                System.out.println(path + ": " + counts);
                total.add(counts);
            } catch (IOException e) {
                failed.add(path);
                System.out.println("Error reading " + path + ": " + e.getMessage());
            }
        }
        return total;
    }

    public static void main(String[] args) {
        if (args.length == 0) {
            System.out.println("Usage: java WordCount [-min N] FILE...");
            return;
        }
        WordCount counter = new WordCount();
        List<String> paths = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("-min") && i + 1 < args.length) {
                try {
                    counter.setMinimumLength(Integer.parseInt(args[i + 1]));
                } catch (NumberFormatException e) {
                    System.out.println("Not a number: " + args[i + 1]);
                    return;
                }
                i++;
            } else {
                paths.add(args[i]);
            }
        }
        Counts total = counter.countAll(paths.toArray(new String[0]));
        System.out.println("Total: " + total);
        System.out.println("Longest line: " + total.longestLine);
        System.out.println("Distinct words: " + counter.distinctWords());
        System.out.println("Words used once: " + counter.wordsUsedOnce().size());
        counter.printTop(10);
        System.out.println(counter.histogram(5));
        counter.printFailures();
    }
}
