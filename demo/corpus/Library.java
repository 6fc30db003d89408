import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * A lending library: books, members, loans and late fees.
 */
public class Library {

    static class Book {
        private final String isbn;
        private final String title;
        private final String author;
        private final int year;

        Book(String isbn, String title, String author, int year) {
            this.isbn = isbn;
            this.title = title;
            this.author = author;
            this.year = year;
        }

        String getIsbn() {
            return isbn;
        }

        String getTitle() {
            return title;
        }

        String getAuthor() {
            return author;
        }

        int getYear() {
            return year;
        }

        @Override
        public String toString() {
            return title + " by " + author + " (" + year + ")";
        }
    }

    static class Member {
        private final String name;
        private final List<Book> borrowed = new ArrayList<>();
        private double fees;

        Member(String name) {
            this.name = name;
        }

        String getName() {
            return name;
        }

        List<Book> getBorrowed() {
            return borrowed;
        }

        double getFees() {
            return fees;
        }

        void addFee(double amount) {
            fees += amount;
        }

        void payFees() {
            fees = 0;
        }
    }

    static class LibraryException extends Exception {
        LibraryException(String message) {
            super(message);
        }
    }

    private static final int MAX_LOANS = 3;
    private static final double FEE_PER_DAY = 0.25;

    private final Map<String, Book> catalog = new HashMap<>();
    private final Map<String, Member> members = new HashMap<>();
    private final Set<String> onLoan = new HashSet<>();

    public void addBook(Book book) {
        catalog.put(book.getIsbn(), book);
        System.out.println("New book: " + book);
    }

    public Member join(String name) {
        Member member = members.get(name);
        if (member == null) {
            member = new Member(name);
            members.put(name, member);
            System.out.println("Welcome, " + name);
        }
        return member;
    }

    public void lend(String name, String isbn) throws LibraryException {
        Member member = members.get(name);
        if (member == null) {
            throw new LibraryException("not a member: " + name);
        }
        Book book = catalog.get(isbn);
        if (book == null) {
            throw new LibraryException("no book with isbn " + isbn);
        }
        if (onLoan.contains(isbn)) {
            throw new LibraryException(book.getTitle() + " is already on loan");
        }
        if (member.getBorrowed().size() >= MAX_LOANS) {
            throw new LibraryException(name + " has too many books");
        }
        if (member.getFees() > 0) {
            throw new LibraryException(name + " must pay " + member.getFees() + " first");
        }
        member.getBorrowed().add(book);
        onLoan.add(isbn);
        System.out.println(name + " borrowed " + book.getTitle());
    }

    public void giveBack(String name, String isbn, int daysLate) throws LibraryException {
        Member member = members.get(name);
        if (member == null) {
            throw new LibraryException("not a member: " + name);
        }
        Book book = catalog.get(isbn);
        if (book == null || !member.getBorrowed().contains(book)) {
            throw new LibraryException(name + " did not borrow " + isbn);
        }
        member.getBorrowed().remove(book);
        onLoan.remove(isbn);
        if (daysLate > 0) {
            double fee = daysLate * FEE_PER_DAY;
            member.addFee(fee);
            System.out.println(name + " returned " + book.getTitle() + " late, fee " + fee);
        } else {
            System.out.println(name + " returned " + book.getTitle());
        }
    }

    public List<Book> byAuthor(String author) {
        List<Book> result = new ArrayList<>();
        for (Book book : catalog.values()) {
            if (book.getAuthor().equalsIgnoreCase(author)) {
                result.add(book);
            }
        }
        return result;
    }

    public List<Book> available() {
        List<Book> result = new ArrayList<>();
        for (Book book : catalog.values()) {
            if (!onLoan.contains(book.getIsbn())) {
                result.add(book);
            }
        }
        return result;
    }

    public Book oldest() {
        Book oldest = null;
        for (Book book : catalog.values()) {
            if (oldest == null || book.getYear() < oldest.getYear()) {
                oldest = book;
            }
        }
        return oldest;
    }

    public double totalFees() {
        double total = 0;
        for (Member member : members.values()) {
            total += member.getFees();
        }
        return total;
    }

    public void printCatalog() {
        System.out.println("Catalog:");
        for (Book book : catalog.values()) {
            String state = onLoan.contains(book.getIsbn()) ? "on loan" : "available";
            System.out.println("  " + book + " - " + state);
        }
    }

    public void printMembers() {
        System.out.println("Members:");
        for (Member member : members.values()) {
            StringBuilder line = new StringBuilder();
            line.append("  ");
            line.append(member.getName());
            line.append(" has ");
            line.append(member.getBorrowed().size());
            line.append(" books");
            if (member.getFees() > 0) {
                line.append(" and owes ");
                line.append(member.getFees());
            }
            System.out.println(line.toString());
        }
    }

    public String summary() {
        StringBuilder builder = new StringBuilder();
        builder.append(catalog.size());
        builder.append(" books, ");
        builder.append(onLoan.size());
        builder.append(" on loan, ");
        builder.append(members.size());
        builder.append(" members");
        return builder.toString();
    }

    public static void main(String[] args) {
        Library library = new Library();
        library.addBook(new Book("111", "The Sea Wolf", "Jack London", 1904));
        library.addBook(new Book("222", "White Fang", "Jack London", 1906));
        library.addBook(new Book("333", "Emma", "Jane Austen", 1815));
        library.addBook(new Book("444", "Persuasion", "Jane Austen", 1817));
        library.addBook(new Book("555", "Kim", "Rudyard Kipling", 1901));

        library.join("Ada");
        library.join("Grace");
        library.join("Linus");

        try {
            library.lend("Ada", "111");
            library.lend("Ada", "333");
            library.lend("Grace", "222");
            library.lend("Grace", "111");
        } catch (LibraryException e) {
            System.out.println("Cannot lend: " + e.getMessage());
        }

        try {
            library.giveBack("Ada", "111", 4);
            library.lend("Ada", "555");
        } catch (LibraryException e) {
            System.out.println("Problem: " + e.getMessage());
        }

        try {
            library.lend("Bob", "444");
        } catch (LibraryException e) {
            System.out.println("Cannot lend: " + e.getMessage());
        }

        library.printCatalog();
        library.printMembers();

        System.out.println("Books by Jane Austen:");
        for (Book book : library.byAuthor("jane austen")) {
            System.out.println("  " + book.getTitle());
        }
        System.out.println("Available: " + library.available().size());
        System.out.println("Oldest: " + library.oldest());
        System.out.println("Fees owed: " + library.totalFees());
        System.out.println(library.summary());
    }
}
